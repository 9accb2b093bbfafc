/*
 * Replaces the running program with a newer release. run_update_command_with fetches the latest
 * version and stops early if it is not newer, if only a check was asked for, or if the system owns
 * the program. Only then does it make a work directory, in which download_verify_install fetches
 * the archive and its signature, checks them, unpacks and installs. The directory is removed on
 * success and on failure alike, and the result is reported after that. The file work of these
 * steps is handed to run_blocking, while the downloads are awaited directly.
 */
#include "tavik/dispatch/update_cmd.hpp"

#include <memory>

#include "tavik/async/blocking.hpp"
#include "tavik/build_info.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/update/cache.hpp"
#include "tavik/update/install.hpp"
#include "tavik/update/minisign.hpp"
#include "tavik/update/system_install.hpp"
#include "tavik/update/version.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Bounds what is read into memory for the signature; a file of exactly 65536 bytes still passes.
constexpr std::uintmax_t kMaxSignatureBytes = 64 * 1024;

// Everything after the temporary directory exists; the caller removes it whatever happens.
asio::awaitable<Result<void>> download_verify_install(const UpdateSettings& settings, const std::string& latest,
                                                      const fs::path& work) {
    // The one name serves the URL, the local file and the signature check, so the three must not
    // drift apart. Version 1.2.0 with triple T gives <base>/1.2.0/tavik-1.2.0-T.zip.
    const std::string name = archive_file_name(latest, settings.triple);
    const std::string url = settings.base_url + "/" + latest + "/" + name;
    const fs::path archive = work / name;
    const fs::path sig_file = work / (name + ".minisig");

    // The archive is hashed piece by piece as it arrives, which spares a second read of the file.
    // The callback holds its own share of the hash, so the state lives as long as either side
    // needs it.
    auto hash = std::make_shared<update::Prehash>();
    auto got_archive = update::download_to_file(
        url, archive, [hash](std::string_view piece) { hash->update(piece); }, settings.download);
    CO_TRY_VOID(co_await std::move(got_archive));
    // No callback here: the signature's own bytes must not enter the archive's hash.
    auto got_sig = update::download_to_file(url + ".minisig", sig_file, nullptr, settings.download);
    CO_TRY_VOID(co_await std::move(got_sig));

    // Nothing of the archive is unpacked before its signature holds.
    auto check = async::run_blocking<Result<void>>(
        [sig_file, key_text = settings.public_key, digest = hash->final(), name]() -> Result<void> {
            // The digest was computed while this lambda was being built, after the archive had
            // fully arrived, so the blocking work gets a finished value and not the hash state.
            auto key = update::parse_public_key(key_text);
            if (!key) return std::unexpected(std::move(key).error().context("the built-in update key is unusable"));
            // A signature file is a few hundred bytes; anything far larger is not one.
            std::error_code ec;
            // file_size runs before `ec` is read. On failure it returns the largest possible
            // value, so an unreadable file is refused with the same message.
            if (fs::file_size(sig_file, ec) > kMaxSignatureBytes || ec) return fail("malformed signature file");
            std::string text = TRY(io::read_file(sig_file));
            return update::verify_signature_text(*key, text, digest, name);
        });
    auto checked = co_await std::move(check);
    if (!checked)
        co_return std::unexpected(std::move(checked).error().context("update signature check failed for " + url));

    print_line(i18n::localize("cli.update.extracting"));
    auto install = async::run_blocking<Result<void>>([archive, work]() -> Result<void> {
        // A folder of its own keeps the unpacked files apart from the archive and signature, so
        // the search for the program sees only what was unpacked.
        fs::path unpacked = work / "unpacked";
        std::error_code ec;
        fs::create_directory(unpacked, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec).context("failed to create temp directory"));
        // TRY is allowed here because this lambda is an ordinary function; the coroutine around it
        // needs the CO_TRY forms.
        TRY(update::extract_archive(archive, unpacked));
        auto exe = update::find_exe_in_archive(unpacked);
        if (!exe) return std::unexpected(std::move(exe).error().context("tavik binary not found in archive"));
        return update::replace_current_exe(*exe);
    });
    co_return co_await std::move(install);
}

}  // namespace

UpdateSettings default_update_settings() {
    return UpdateSettings{std::string(build::kDownloadBaseUrl),
                          std::string(build::update_public_key()),
                          std::string(build::kArchiveTriple),
                          {},
                          {}};
}

std::string archive_file_name(std::string_view version, std::string_view triple) {
    return fmt::format("tavik-{}-{}.zip", version, triple);
}

asio::awaitable<Result<void>> run_update_command(bool check) {
    return run_update_command_with(check, default_update_settings());
}

// `settings` is taken by value: the coroutine keeps it in its own frame, so the temporary that
// run_update_command passes may be gone by the time this resumes.
asio::awaitable<Result<void>> run_update_command_with(bool check, UpdateSettings settings) {
    const std::string current = update::current_version();
    auto fetch = update::fetch_latest_version_from(settings.base_url, settings.fetch);
    auto fetched = co_await std::move(fetch);
    if (!fetched)
        co_return std::unexpected(std::move(fetched).error().context("failed to fetch latest version from CDN"));
    const std::string latest = std::move(*fetched);

    // An equal or older version on the site ends here as well, so the command does not downgrade.
    if (!update::is_newer_version(latest, current)) {
        print_line(i18n::localize("cli.update.already_up_to_date", {{"version", current}}));
        co_return Result<void>{};
    }
    // Answered before the ownership test, so checking also works for a program that a package
    // manager installed.
    if (check) {
        print_line(i18n::localize("cli.update.new_version_available", {{"latest", latest}, {"current", current}}));
        co_return Result<void>{};
    }
    // The package manager's files are never rewritten, whoever runs the command.
    auto ask = async::run_blocking<std::optional<std::string>>([]() -> std::optional<std::string> {
        const fs::path program = update::running_program();
        if (!update::program_owned_by_system(program)) return std::nullopt;
        return program.string();
    });
    const std::optional<std::string> system_program = co_await std::move(ask);
    if (system_program) co_return fail(i18n::localize("cli.update.system_install", {{"path", *system_program}}));
    print_line(i18n::localize("cli.update.updating", {{"current", current}, {"latest", latest}}));
    // Only for the message; download_verify_install builds its own URL from the same parts, and
    // the two must stay alike.
    const std::string url = settings.base_url + "/" + latest + "/" + archive_file_name(latest, settings.triple);
    print_line(i18n::localize("cli.update.downloading", {{"version", latest}, {"url", url}}));

    auto make_dir = async::run_blocking<Result<std::shared_ptr<io::HeldDir>>>(
        []() -> Result<std::shared_ptr<io::HeldDir>> {
            // What an update that was killed half way left behind goes first.
            update::remove_stale_update_work_dirs();
            return std::make_shared<io::HeldDir>(TRY(update::create_update_work_dir()));
        });
    CO_TRY_LET(std::shared_ptr<io::HeldDir> work, co_await std::move(make_dir));
    // `settings` and `latest` go in by reference and must stay untouched until the steps have been
    // awaited.
    auto steps = download_verify_install(settings, latest, work->path());
    // The result is kept and not propagated at once, because an early return here would skip the
    // cleanup below.
    Result<void> result = co_await std::move(steps);
    auto cleanup = async::run_blocking<int>([work] {
        work->remove();  // a leftover in the temporary folder is not the update's failure
        return 0;
    });
    (void)co_await std::move(cleanup);
    if (!result) co_return result;
    print_line(i18n::localize("cli.update.success", {{"version", latest}}));
    // Reached only after a successful install, so a failed update does not record the new version.
    update::write_update_cache(latest);
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
