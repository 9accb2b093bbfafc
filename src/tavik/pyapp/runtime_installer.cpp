/*
 * Gets a Python runtime archive whose SHA-256 matches the wanted spec and turns it into the python
 * home. Fetching tries local files first and then the network; either way the result is a path
 * plus the digest that was compared, and a finished download lands where the next fetch looks for
 * a local file. Unpacking takes such a path without hashing it again, so it must be given an
 * archive that was already checked. It extracts into a staging directory beside the home, checks
 * the links on disk and then renames the root into place. Disk work of the coroutines goes to
 * blocking workers, while unpacking blocks its caller.
 */
#include "tavik/pyapp/runtime_installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/blocking.hpp"
#include "tavik/io/file.hpp"
#include "tavik/io/libarchive_api.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/text/uuid.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kInstallerLog = "tavik::pyapp::runtime_installer";
constexpr std::string_view kUserAgent = "tavik/0.2.0";
constexpr int kMaxRedirects = 10;

// A running SHA-256 (OpenSSL EVP).
class Sha256 {
public:
    // The digest is initialised here, so update() may follow at once.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // Finalises the context, so it is called once, after the last update(). Each byte gives two
    // digits, high half first: 0xAF becomes "af", and the 32 bytes of SHA-256 become 64 digits.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out.push_back(kDigits[md[i] >> 4]);
            out.push_back(kDigits[md[i] & 0x0F]);
        }
        return out;
    }

private:
    // EVP_MD_CTX is an opaque OpenSSL type that must go back through EVP_MD_CTX_free, which plain
    // delete would not do.
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// An open descriptor that closes itself; shared with the blocking workers that write to it.
struct OwnedFd {
    // A negative value owns nothing. Share the object by pointer and do not copy it: a copy would
    // close the same descriptor a second time.
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// One download attempt: the archive at `target` and its digest once it matched.
asio::awaitable<Result<RuntimeArchive>> download_once(const std::string& url, const fs::path& target,
                                                      const RuntimeSpec& spec, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    // A client of its own per attempt; environment proxies apply (no `no_proxy`).
    net::HttpClient client = net::HttpClient::create(ex, {});
    if (!client) co_return std::unexpected(Error("HTTP client not initialised").context("build HTTP client"));
    net::HttpRequest req;
    req.url = url;
    req.headers.push_back({"User-Agent", std::string(kUserAgent)});
    req.max_redirects = kMaxRedirects;
    // The limit belongs to the request, and every attempt builds a new one, so a retry starts with
    // the full time again.
    req.total_timeout = limit;
    auto open = client.open(std::move(req));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened).error().context("GET " + url));
    std::unique_ptr<net::HttpStream> stream = std::move(*opened);
    const int status = stream->status();
    // Checked before the temporary file is created, so an error page leaves nothing on disk.
    if (status < 200 || status > 299)
        co_return std::unexpected(
            Error(fmt::format("server answered status {}", status)).context("HTTP status " + url));

    // The file lies in the target's own directory, which keeps the later rename within one
    // filesystem. The name is new for each attempt, so a retry does not meet the file of the
    // attempt before it.
    const fs::path tmp = temporary_download_path(target);
    // Every awaitable here is named before it is awaited (HACKING.md, coroutine rule 1).
    auto create = async::run_blocking<Result<std::shared_ptr<OwnedFd>>>([tmp]() -> Result<std::shared_ptr<OwnedFd>> {
        // errno is per thread, so it is turned into an Error here on the worker, not after the
        // await.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(Error::from_errno(errno).context("create tmp " + tmp.string()));
        return std::make_shared<OwnedFd>(fd);
    });
    CO_TRY_LET(auto file, co_await std::move(create));
    Sha256 sha;
    for (;;) {
        auto piece = co_await stream->next();
        if (!piece) co_return std::unexpected(std::move(piece).error().context("read response chunk"));
        // An empty optional marks the end of the body; a broken transfer came back as an error
        // above.
        if (!*piece) break;
        std::string chunk = std::move(**piece);
        // Hashed before the write, because the chunk is moved into the closure below and is empty
        // afterwards.
        sha.update(chunk);
        // The closure holds its own reference to the descriptor, so it stays open while the worker
        // writes. Each write is awaited before the next chunk is read, which keeps the bytes in
        // order and the memory use at about one chunk.
        auto write = async::run_blocking<Result<void>>(
            [file, chunk = std::move(chunk)] { return io::write_all(file->fd, chunk); });
        auto wrote = co_await std::move(write);
        if (!wrote) co_return std::unexpected(std::move(wrote).error().context("write tmp file"));
    }
    const std::string actual = sha.hex();
    // Flush, close, compare and rename run in this order in one job, so a download gets the target
    // name after its digest matched. The lambda is mutable because it resets its captured
    // reference to the file.
    auto place = async::run_blocking<Result<void>>([file, tmp, target, expected = spec.expected_sha256,
                                                    actual]() mutable -> Result<void> {
        (void)::fsync(file->fd);  // a flush error is not the attempt's failure
        // Closes the descriptor before the file is removed or renamed, provided the coroutine has
        // given up its own reference.
        file.reset();
        std::error_code ec;
        if (actual != expected) {
            fs::remove(tmp, ec);  // a leftover of a bad download is worth nothing; errors ignored
            return std::unexpected(runtime_error("checksum_mismatch", {{"expected", expected}, {"actual", actual}}));
        }
        fs::rename(tmp, target, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec).context("rename tmp -> " + target.string()));
        return {};
    });
    file.reset();  // the worker holds the only reference now and closes the file
    auto placed = co_await std::move(place);
    if (!placed) co_return std::unexpected(std::move(placed).error());
    co_return RuntimeArchive{target, actual};
}

}  // namespace

// Cuts after the last dot: "a.tar.gz" becomes "a.tar.tmp.<hex>". A name without a dot gets one, so
// "runtime" becomes "runtime.tmp.<hex>".
fs::path temporary_download_path(const fs::path& fallback) {
    std::string name = fallback.filename().string();
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
    return fallback.parent_path() / (stem + "tmp." + text::uuid_v4_hex());
}

// Hashes the whole file on the calling thread. An empty result tells the caller to go on to its
// next candidate, while an open or read error is handed up as a failure.
Result<std::optional<RuntimeArchive>> check_local_archive_now(const fs::path& path, const RuntimeSpec& spec) {
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file will do. With the error code passed in,
    // a missing path gives false instead of an exception.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    OwnedFd owned(fd);
    Sha256 sha;
    std::string buf(64 * 1024, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the call before any data arrived; the same read is tried again.
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so the first n bytes are hashed and not
        // the stale rest.
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    std::string actual = sha.hex();
    // Compared as text, so the expected digest must be in lower-case hex, as hex() writes it.
    if (actual != spec.expected_sha256) {
        TLOG_WARN(kInstallerLog, "PyRuntime: local archive SHA256 mismatch, ignored", {"path", path.string()},
                  {"actual", actual}, {"expected", spec.expected_sha256});
        return std::nullopt;
    }
    return RuntimeArchive{path, std::move(actual)};
}

asio::awaitable<Result<std::optional<RuntimeArchive>>> check_local_archive(fs::path path, RuntimeSpec spec) {
    // Not a coroutine itself: it hands on the worker's awaitable. Path and spec are moved into the
    // closure, so nothing refers to the parameters once this function has returned.
    return async::run_blocking<Result<std::optional<RuntimeArchive>>>(
        [path = std::move(path), spec = std::move(spec)] { return check_local_archive_now(path, spec); });
}

// Returns the first candidate whose digest matches. Local files cost no request, and a finished
// download is stored at the fallback path, so the next call finds it there.
asio::awaitable<Result<RuntimeArchive>> fetch_runtime_archive(RuntimeSpec spec, InstallSettings settings) {
    auto load = async::run_blocking<Result<PyAppRuntimeConfig>>([] { return load_runtime_config(); });
    auto loaded = co_await std::move(load);
    // A broken config.toml must not stop the install: the defaults serve.
    PyAppRuntimeConfig config = loaded ? std::move(*loaded) : PyAppRuntimeConfig{};

    if (config.manual_path) {
        // A missing file or a wrong digest gives an empty result and the search goes on; an error
        // while reading ends the fetch.
        auto check_manual = check_local_archive(*config.manual_path, spec);
        CO_TRY_LET(auto manual, co_await std::move(check_manual));
        if (manual) {
            TLOG_INFO(kInstallerLog, "PyRuntime: reused user-specified manual archive",
                      {"path", manual->path.string()});
            co_return std::move(*manual);
        }
    }

    auto find_dir = async::run_blocking<Result<fs::path>>([] { return runtime_download_dir(); });
    CO_TRY_LET(fs::path download_dir, co_await std::move(find_dir));
    // This path has two uses: a user may put the archive there by hand, and downloads are renamed
    // to it.
    const fs::path fallback = download_dir / spec.archive_name;
    auto check_fallback = check_local_archive(fallback, spec);
    CO_TRY_LET(auto local, co_await std::move(check_fallback));
    if (local) {
        TLOG_INFO(kInstallerLog, "PyRuntime: reused fallback manual archive", {"path", local->path.string()});
        co_return std::move(*local);
    }

    // A non-empty mirror_urls takes the place of the sources in the settings, an empty one leaves
    // them in use; the download tests rely on both.
    const std::vector<std::string> urls = runtime_source_urls(spec, config.mirror_urls, settings.sources);
    // Just a failure of this second lookup counts: the downloads go to `fallback`, built from the
    // first answer.
    auto find_dir_again = async::run_blocking<Result<fs::path>>([] { return runtime_download_dir(); });
    auto dir_again = co_await std::move(find_dir_again);
    if (!dir_again) co_return std::unexpected(std::move(dir_again).error());
    // Stays in the final message when the list of URLs is empty and no attempt was made.
    std::string last_error = "<none>";
    for (const std::string& url : urls) {
        // Both attempts go to one URL before the next URL gets its turn, so four sources mean at
        // most eight calls of download_once.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            TLOG_INFO(kInstallerLog, "PyRuntime: downloading", {"url", url}, {"attempt", attempt});
            auto got = co_await download_once(url, fallback, spec, settings.download_timeout);
            if (got) co_return std::move(*got);
            TLOG_WARN(kInstallerLog, "PyRuntime: source attempt failed", {"url", url}, {"attempt", attempt},
                      log::Field::with_causes("error", got.error()));
            // Overwritten by each failure, so the final error carries the last one; the earlier
            // ones are in the log.
            last_error = url + ": " + got.error().chain_text();
        }
    }
    std::string tried;
    for (const auto& url : urls) tried += (tried.empty() ? "" : ", ") + url;
    const std::string dir_text = download_dir.string();
    co_return std::unexpected(runtime_error(
        "download_failed",
        {{"tried", tried}, {"last_error", last_error}, {"filename", spec.archive_name}, {"dir", dir_text}}));
}

// ---- unpacking ----

namespace {

namespace la = io::libarchive;

// Frees a reader or a writer through the loaded library.
struct ArchiveFree {
    // Holds the matching release function, since a reader and a writer have the same type but are
    // freed by different calls.
    int (*release)(la::Archive*);
    void operator()(la::Archive* a) const { release(a); }
};
using ArchivePtr = std::unique_ptr<la::Archive, ArchiveFree>;

// The library's text for the last failure on `a`, or `fallback` when it has none.
std::string archive_error(const la::Api& api, la::Archive* a, const char* fallback) {
    // The library may have no text, and building a std::string from a null pointer is undefined
    // behaviour.
    const char* why = api.error_string(a);
    return why ? why : fallback;
}

// A path inside the archive that stays inside the staging directory: relative, and no ".."
// (nor anything that normalises to outside).
bool stays_inside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    // Callers pass a normalised path, where a ".." that is left over leads outside: "a/../b" has
    // become "b" and passes, "a/../../b" has become "../b" and is refused.
    for (const auto& part : relative)
        if (part == "..") return false;
    return true;
}

// A link target, seen from the link's own directory, stays inside the staging directory.
bool link_stays_inside(const fs::path& link_path, const fs::path& target) {
    if (target.empty() || target.is_absolute()) return false;
    // Works on the text alone. "python/bin/python" -> "python3" gives "python/bin/python3" and
    // passes; "python/up" -> "../../.." gives "../.." and is refused.
    fs::path resolved = (link_path.parent_path() / target).lexically_normal();
    if (resolved.empty() || resolved == ".") return true;  // the staging directory itself
    return stays_inside(resolved);
}

// Copies entries from an opened reader to a disk writer, checking every name and link target
// first. Names and hard link targets are rewritten to lie under `staging`, so the process's
// working directory plays no part.
Result<void> extract_entries(const la::Api& api, la::Archive* in, const fs::path& staging) {
    ArchivePtr out(api.write_disk_new(), ArchiveFree{api.write_free});
    if (!out) return fail("cannot create a disk writer");
    // Owners are never restored; set-id bits are cleared below. Our own checks refuse absolute
    // names before the staging prefix (an absolute path of ours) is put in front, and libarchive
    // refuses ".." and extraction through links on top of that.
    if (api.write_disk_set_options(out.get(), la::kExtractTime | la::kExtractPerm | la::kExtractSecureNoDotDot |
                                                  la::kExtractSecureSymlinks) != la::kOk)
        return fail(archive_error(api, out.get(), "cannot set extraction options"));
    la::Entry* entry = nullptr;
    for (;;) {
        int r = api.read_next_header(in, &entry);
        if (r == la::kEof) break;
        // libarchive's failure codes are negative and grow worse as they fall, so this lets
        // warnings pass and stops at real failures.
        if (r < la::kWarn) return fail(archive_error(api, in, "read error"));
        const char* raw_name = api.entry_pathname(entry);
        // Copied because the entry's own path is replaced below; error messages go on showing the
        // name as archived. A null name becomes empty and is refused by stays_inside().
        const std::string name = raw_name ? raw_name : "";
        const fs::path rel = fs::path(name).lexically_normal();
        if (!stays_inside(rel)) return failf("entry `{}` would land outside the archive root", name);

        const char* hardlink = api.entry_hardlink(entry);
        const mode_t type = api.entry_filetype(entry);
        // Tested before the file type, since a hard link entry can carry the type of a regular
        // file. Its target is named from the archive root, not from the link's directory, so it is
        // checked like an entry name.
        if (hardlink) {
            const fs::path link_rel = fs::path(hardlink).lexically_normal();
            if (!stays_inside(link_rel)) return failf("hard link `{}` points outside the archive root", name);
            const std::string full = (staging / link_rel).string();
            api.entry_set_hardlink(entry, full.c_str());
        } else if (type == la::kTypeSymlink) {
            // The target is checked but left as written: being relative, it keeps its meaning when
            // the whole tree is renamed.
            const char* target = api.entry_symlink(entry);
            if (!target || !link_stays_inside(rel, target))
                return failf("symbolic link `{}` points outside the archive root", name);
        } else if (type != la::kTypeRegular && type != la::kTypeDirectory) {
            return failf("entry `{}` is not a file, a directory or a link", name);
        }
        // For example, 06755 becomes 0755.
        api.entry_set_perm(entry, api.entry_perm(entry) & 0777);  // no setuid, setgid or sticky
        api.entry_set_uid(entry, ::getuid());
        api.entry_set_gid(entry, ::getgid());
        const std::string full = (staging / rel).string();
        api.entry_set_pathname(entry, full.c_str());

        if (api.write_header(out.get(), entry) < la::kWarn) return fail(archive_error(api, out.get(), "write error"));
        // A hard link shares the data of the file it names, so there is no content to copy for it.
        if (api.entry_size(entry) > 0 && !hardlink) {
            const void* block;
            size_t size;
            std::int64_t offset;
            for (;;) {
                int rb = api.read_data_block(in, &block, &size, &offset);
                if (rb == la::kEof) break;
                if (rb < la::kWarn) return fail(archive_error(api, in, "read error"));
                // The offset is passed on because a sparse file's blocks need not follow one
                // another directly.
                if (api.write_data_block(out.get(), block, size, offset) < la::kWarn)
                    return fail(archive_error(api, out.get(), "write error"));
            }
        }
        if (api.write_finish_entry(out.get()) < la::kWarn) return fail(archive_error(api, out.get(), "write error"));
    }
    // libarchive puts off some directory attributes until the close, so an error can still turn up
    // here.
    if (api.write_close(out.get()) < la::kWarn) return fail(archive_error(api, out.get(), "write error"));
    return {};
}

// Each link was checked on its own as written; together, links through links can still reach
// further than each alone ("a" -> ".", "b" -> "a/../.."). Resolved on disk, all must stay inside.
Result<void> check_links_resolve_inside(const fs::path& staging) {
    std::error_code ec;
    // By default the iterator does not descend through links to directories, so a link to "."
    // cannot send it round in circles.
    fs::recursive_directory_iterator it(staging, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(Error::from_error_code(ec));
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        // With "python/here" -> "." and "python/out" -> "here/../..", the text of the second
        // normalises to the staging directory and passes link_stays_inside(). On disk "here" is
        // "python" itself, so "out" leads one level above staging and is caught here.
        fs::path resolved = fs::weakly_canonical(it->path(), link_ec);
        // A comparison of text, which works because staging was built from a canonical path.
        auto rel = resolved.lexically_relative(staging);
        if (link_ec || rel.empty() || !(rel == "." || stays_inside(rel)))
            return failf("symbolic link `{}` points outside the archive root",
                         it->path().lexically_relative(staging).string());
    }
    return {};
}

}  // namespace

// The old home is removed before extraction begins, so from there on an error leaves no earlier
// runtime to go back to. Callers must keep other installs away from `home` meanwhile.
Result<RuntimeInfo> unpack_runtime(const fs::path& archive_path, const fs::path& home, const fs::path& version_file,
                                   const RuntimeSpec& spec) {
    // Before anything is removed: without the library the runtime in place stays as it is.
    auto loaded = la::load();
    if (!loaded) return std::unexpected(std::move(loaded).error().context("untar runtime archive"));
    const la::Api& api = **loaded;

    std::error_code ec;
    (void)fs::symlink_status(home, ec);
    // symlink_status() looks at the name itself, so a dangling link in the home's place is removed
    // too. A missing home sets the error code, and there is nothing to remove.
    if (!ec) {
        fs::remove_all(home, ec);  // links inside are removed, never followed
        if (ec) return std::unexpected(Error::from_error_code(ec).context("remove old python home " + home.string()));
    }
    const fs::path parent = home.parent_path();
    // Staging goes beside the home, so a bare "python" (no parent) and "/x/python/" (empty
    // filename) are refused.
    if (parent.empty() || home.filename().empty()) return std::unexpected(runtime_error("python_home_no_parent"));
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));

    ArchivePtr in(api.read_new(), ArchiveFree{api.read_free});
    if (!in) return fail("cannot create an archive reader");
    // With gzip and tar registered and no other format, a zip file, for example, is refused.
    if (api.read_support_filter_gzip(in.get()) < la::kWarn || api.read_support_format_tar(in.get()) < la::kWarn)
        return fail(archive_error(api, in.get(), "cannot read gzip-compressed tar"));
    if (api.read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != la::kOk)
        return std::unexpected(
            Error(archive_error(api, in.get(), "cannot open")).context("open archive " + archive_path.string()));

    // Extraction checks every path component for links: the staging prefix must have none.
    const fs::path real_parent = fs::canonical(parent, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    // A sibling of the home, so that the final rename stays on one filesystem. The random part
    // keeps it clear of a staging directory from another run.
    const fs::path staging = real_parent / ("_staging_" + text::uuid_v4_hex());
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));

    if (auto extracted = extract_entries(api, in.get(), staging); !extracted)
        return std::unexpected(std::move(extracted).error().context("untar runtime archive"));
    // Runs once everything is extracted, because a link may pass through another that comes later
    // in the archive, and before the tree becomes the home.
    if (auto links = check_links_resolve_inside(staging); !links)
        return std::unexpected(std::move(links).error().context("untar runtime archive"));

    fs::path root = staging / "python";
    // The link itself is examined, so a symbolic link called "python" does not count as the root.
    // Without a real "python" directory, the one top-level directory is taken.
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        std::size_t count = 0;
        fs::directory_iterator it(staging, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // is_directory() follows links, hence the separate test that leaves links out. Plain
            // files do not count either: a lone README gives 0, directories "a" and "b" give 2.
            if (it->is_directory(type_ec) && !type_ec && !it->is_symlink(type_ec)) {
                ++count;
                root = it->path();
            }
        }
        if (count != 1) return std::unexpected(runtime_error("archive_layout", {{"count", std::to_string(count)}}));
    }
    // The old home is gone by now, so the name is free, and the extracted tree appears there in
    // one step.
    fs::rename(root, home, ec);
    if (ec)
        return std::unexpected(
            Error::from_error_code(ec).context(fmt::format("rename {} -> {}", root.string(), home.string())));
    fs::remove_all(staging, ec);  // only empty leftovers remain; errors do not matter
    // The archive's own mode (and the daemon's umask) must not open the runtime to others: the
    // home is the owner's alone, as every folder of ours is, and so is all below it.
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("make " + home.string() + " private"));

    // Written after the home is in place, so the file does not announce a runtime that has yet to
    // be moved. Line one is the version, line two the archive's digest.
    TRY(io::write_file_atomic(version_file, spec.version + "\n" + spec.expected_sha256 + "\n", 0600));
    RuntimeInfo info = runtime_info_for(home, spec.version, spec.expected_sha256);
    // Comes last, so on this error the new home and the version file are already in place.
    if (!fs::is_regular_file(info.python_exe, ec)) return std::unexpected(runtime_error("executable_missing"));
    return info;
}

}  // namespace tavik::pyapp
