/*
 * Drives the desktop update from the feed check to the relaunch. The checks share ask_feed, which
 * blocks the calling thread while a private event loop runs the request; the silent one consults
 * the cache first and stays quiet about failures. Installing asks the feed again, then downloads,
 * verifies, unpacks, swaps and relaunches, and one atomic flag admits a single install at a time.
 * Results reach the rest of the program through the glue callbacks, which run on the thread that
 * called.
 */
#include "tavik/desktop/updater/updater.hpp"

#include <stdlib.h>

#include <cerrno>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/desktop/texts.hpp"
#include "tavik/desktop/updater/cache.hpp"
#include "tavik/desktop/updater/install_folder.hpp"
#include "tavik/desktop/updater/package.hpp"
#include "tavik/io/file.hpp"
#include "tavik/update/minisign.hpp"
#include "tavik/update/system_install.hpp"

namespace tavik::desktop::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Runs one coroutine to its end on an event loop of the calling task's own: the pool thread
// waits, the windows do not.
template <class T>
T run_on_own_loop(asio::awaitable<T> work) {
    asio::io_context loop;
    std::optional<T> out;
    std::exception_ptr thrown;
    // The handler captures the locals by reference, which holds because run returns only when the
    // coroutine has ended and the handler has run. It sets either the exception or the value, so
    // the value is there when nothing is rethrown.
    asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
        if (e)
            thrown = e;
        else
            out = std::move(value);
    });
    loop.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

std::unexpected<Error> prefixed(std::string_view prefix, const Error& e) {
    // Flattens the whole context chain into one message behind the prefix, so the returned error
    // carries the causes as text.
    return fail(std::string(prefix) + e.chain_text());
}

Result<fs::path> make_private_temp(const fs::path& root) {
    // mkdtemp writes the chosen name over the six X characters, so the text must be modifiable and
    // the path is built from it afterwards. The root has to exist already.
    std::string tmpl = (root / "tavik-update-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)  // 0700
        return std::unexpected(Error::from_errno(errno).context("cannot create a temporary folder"));
    return fs::path(tmpl);
}

asio::awaitable<Result<DownloadedPackage>> fetch_package(std::string url, fs::path folder, PackageCallbacks cb) {
    auto download = download_package(std::move(url), std::move(folder), std::move(cb));
    co_return co_await std::move(download);
}

}  // namespace

bool FocusCheckState::try_start(std::int64_t now, std::int64_t gap) {
    std::int64_t last;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    // A clock set back gives 0 and not a negative gap. A refused attempt leaves the stored time
    // alone: with a gap of 60 and a start at 1000, a call at 1030 is refused and one at 1060
    // starts.
    const std::int64_t elapsed = now > last ? now - last : 0;
    if (elapsed < gap) return false;
    std::lock_guard lock(mutex_);
    last_ = now;
    return true;
}

std::int64_t system_seconds() {
    // Negative when the system clock reads before 1970; the cache functions handle that case.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Updater::Updater(UpdaterSetup setup, UpdaterGlue glue) : setup_(std::move(setup)), glue_(std::move(glue)) {
    // The clock is thereby always callable. The other callbacks may stay empty and are tested
    // before each use.
    if (!glue_.clock) glue_.clock = system_seconds;
}

Result<std::optional<AvailableUpdate>> Updater::ask_feed() {
    // Checked at each request, so an unconfigured build fails with its own prefix before a
    // connection is tried.
    if (auto ok = check_settings(setup_.feed); !ok) return prefixed("updater init failed: ", ok.error());
    auto checked = run_on_own_loop(check_feed(setup_.feed));
    if (!checked) return prefixed("update check failed: ", checked.error());
    return checked;
}

// Leaves the cache alone, unlike check_update, so a call does not put off the next silent check.
Result<std::optional<std::string>> Updater::check_for_update() {
    auto found = TRY(ask_feed());
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(found->version);
}

Result<std::optional<std::string>> Updater::check_update() {
    // A failed request returns from here, so the earlier cache record stays as it was.
    auto found = TRY(ask_feed());
    if (setup_.cache_file)
        (void)save_update_cache(*setup_.cache_file, found.has_value(), found ? found->version : "",
                                glue_.clock());  // a cache that cannot be written is simply not there
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(found->version);
}

Result<fs::path> Updater::install_folder() const {
    // A configured folder takes precedence over the one of the running program.
    if (setup_.install_dir) return *setup_.install_dir;
    return running_install_folder();
}

bool install_folder_of_system(const fs::path& dir) {
    // The swap renames in the parent folder too.
    return update::folder_of_another_user(dir) || update::folder_of_another_user(dir.parent_path()) ||
           update::installed_by_package(dir);
}

bool Updater::updated_by_system() const {
    auto dir = install_folder();
    // A folder that cannot be determined counts as the system's, so silent_check offers no update
    // for it.
    return !dir || install_folder_of_system(*dir);
}

std::string system_install_text(const fs::path& dir) {
    return "install folder " + dir.string() +
           " belongs to the system: its package manager updates this install, not Tavik";
}

void Updater::silent_check() {
    const std::int64_t now = glue_.clock();
    std::optional<UpdateCache> cache;
    if (setup_.cache_file) cache = load_update_cache(*setup_.cache_file);
    // Without a cache the answer is stale, so the cache may be dereferenced inside this branch. A
    // fresh record repeats the event from the stored version but shows no notification.
    if (!update_cache_stale(cache, now, setup_.timings.cache_age)) {
        // An update this user cannot install is not offered: the package manager brings it.
        if (cache->has_update && glue_.emit && !updated_by_system()) {
            json::Value payload = json::Value::object();
            payload["version"] = cache->version;
            glue_.emit("update-available", std::move(payload));
        }
        return;
    }
    auto found = ask_feed();
    if (!found) return;  // the next silent check tries again; nothing records the failure
    if (setup_.cache_file)
        (void)save_update_cache(*setup_.cache_file, found->has_value(), *found ? (*found)->version : "",
                                glue_.clock());  // as in check_update
    // Comes after the save, so an install kept by the system also waits out the cache age before
    // asking again.
    if (!*found || updated_by_system()) return;
    const std::string version = (*found)->version;
    if (glue_.emit) {
        json::Value payload = json::Value::object();
        payload["version"] = version;
        glue_.emit("update-available", std::move(payload));
    }
    if (glue_.notify)
        glue_.notify(text("shell.notify.update.title"), text("shell.notify.update.body", {{"version", version}}));
}

// A true answer has already recorded the time, so a second call right after it is refused while
// the gap is above zero.
bool Updater::focus_starts_check() { return focus_.try_start(glue_.clock(), setup_.timings.focus_gap); }

Result<void> Updater::install_update() {
    bool idle = false;
    // Sets the flag only if it was clear, in one step, so of two simultaneous calls just one goes
    // on.
    if (!installing_.compare_exchange_strong(idle, true))
        return fail("update install failed: an update is already being installed");
    // Clears the flag on each way out, exceptions included. It is declared after the refusal
    // above, so a rejected call cannot clear the flag of the running install.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{installing_};

    // The cache holds neither package address nor signature, so the feed has to be asked again.
    auto found = TRY(ask_feed());
    if (!found) return fail("No update available");
    if (auto installed = install(*found); !installed) return prefixed("update install failed: ", installed.error());
    return {};
}

Result<void> Updater::install(const AvailableUpdate& update) {
    // Verified before anything is fetched: a folder we may not rewrite is not worth a download.
    const fs::path dir = TRY(install_folder());
    if (install_folder_of_system(dir)) return fail(system_install_text(dir));
    TRY(check_install_folder(dir));
    // Decoded before the download, so that an unusable key costs no transfer.
    auto key = update::parse_encoded_public_key(setup_.feed.public_key);
    if (!key) return std::unexpected(std::move(key).error().context("the built-in update key is unusable"));
    // download_package derives its file name with the same function, so the name given to the
    // signature check is that of the stored file.
    const std::string name = TRY(package_file_name(update.url));

    const fs::path work = TRY(make_private_temp(setup_.temp_root));
    // Removes the download on each return below. After the explicit removal further down it finds
    // nothing left to do.
    struct RemoveWork {
        fs::path path;
        ~RemoveWork() { remove_tree(path); }
    } remove_work{work};

    PackageCallbacks callbacks;
    callbacks.progress = [this](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        if (!glue_.emit) return;
        json::Value payload = json::Value::object();
        payload["chunk_length"] = chunk;
        // An unknown length is sent as null, so the receiver can tell it from a length of zero.
        payload["content_length"] = total ? json::Value(*total) : json::Value(nullptr);
        glue_.emit("update-progress", std::move(payload));
    };
    callbacks.finished = [this] {
        if (glue_.emit) glue_.emit("update-downloaded", json::Value::object());
    };
    auto package = run_on_own_loop(fetch_package(update.url, work, std::move(callbacks)));
    if (!package) return std::unexpected(std::move(package).error());

    // The exact bytes that get unpacked, checked before anything of them is unpacked.
    TRY(update::verify_signature_text(*key, update.signature, package->digest, name));
    // Needs the verified archive still in place, so the working folder is removed only after this.
    // A failure here leaves the running build as it was.
    const fs::path staged = TRY(stage_new_build(dir, package->file));
    // Not left to the guard, because a callback below that ended the process would skip the
    // destructor.
    remove_tree(work);

    if (glue_.before_exit) glue_.before_exit();
    if (auto swapped = swap_in(dir, staged); !swapped) {
        // swap_in does not remove the staged folder when it fails. The relaunch is skipped, though
        // before_exit has already run.
        remove_tree(staged);
        return swapped;
    }
    // Comes before the relaunch, so that the new process is not started while this one still holds
    // the single-instance claim.
    if (glue_.release_single_instance) glue_.release_single_instance();
    // The folder keeps its path through the swap, so this path now names the new build.
    if (glue_.relaunch) glue_.relaunch(dir / "Tavik");
    return {};
}

}  // namespace tavik::desktop::updater
