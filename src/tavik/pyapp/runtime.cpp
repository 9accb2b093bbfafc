/*
 * Resolves the daemon's private Python runtime and hands callers one shared, immutable record of
 * where it lives. RuntimeResolver::ensure answers from an atomic slot when it can; otherwise it
 * takes the install lock and runs resolve_locked, which first tries the copy on disk and only then
 * fetches and unpacks an archive. RuntimeSpec says which archive is wanted, and the config and
 * source helpers turn config.toml and build settings into a list of download addresses. A failure
 * leaves the slot empty, so the next call tries again from the start.
 */
#include "tavik/pyapp/runtime.hpp"

#include <toml++/toml.h>

#include "tavik/async/blocking.hpp"
#include "tavik/build_info.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/config/toml_document.hpp"
#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/runtime_installer.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kRuntimeLog = "tavik::pyapp::runtime";
// Version, tag and both digests describe one release and must change together; a new minor version
// also needs the `python3.12` path in runtime_info_for changed.
constexpr std::string_view kRuntimeVersion = "3.12.7";
constexpr std::string_view kRuntimeTag = "20241016";

// The published digests of the release's install_only archives.
constexpr std::string_view kSha256X86_64 = "43576f7db1033dd57b900307f09c2e86f371152ac8a2607133afa51cbfc36064";
constexpr std::string_view kSha256Aarch64 = "bba3c6be6153f715f2941da34f3a6a69c2d0035c9c5396bc5bb68c6d2bd1065a";

#if defined(__x86_64__)
constexpr std::string_view kBuildTriple = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kBuildTriple = "aarch64-unknown-linux-gnu";
#elif defined(__i386__)
// for_target holds no digest for this triple and refuses it; naming it here lets the
// unsupported_target error show the real target.
constexpr std::string_view kBuildTriple = "i686-unknown-linux-gnu";
#elif defined(__arm__)
constexpr std::string_view kBuildTriple = "armv7-unknown-linux-gnueabihf";
#else
constexpr std::string_view kBuildTriple = "unknown-unknown-linux-gnu";
#endif

// Empty items are dropped: "a,,b" gives {"a", "b"}, and an empty list gives no items. Spaces
// around an item are kept.
std::vector<std::string> split_commas(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty()) out.emplace_back(item);
        // Must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
        // the last item would be added forever.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// A missing table or key keeps its default, while one of the wrong type fails the whole section,
// so a typing mistake is reported instead of being ignored.
Result<PyAppRuntimeConfig> runtime_section(const toml::table& root) {
    PyAppRuntimeConfig cfg;
    const toml::node* pyapp = root.get("pyapp");
    if (!pyapp) return cfg;
    const toml::table* pyapp_table = pyapp->as_table();
    if (!pyapp_table) return fail("`pyapp` is not a table");
    const toml::node* runtime = pyapp_table->get("runtime");
    if (!runtime) return cfg;
    const toml::table* t = runtime->as_table();
    if (!t) return fail("`pyapp.runtime` is not a table");
    if (const toml::node* urls = t->get("mirror_urls")) {
        const toml::array* arr = urls->as_array();
        if (!arr) return fail("`mirror_urls`: expected an array of strings");
        for (const toml::node& u : *arr) {
            auto s = u.value<std::string>();
            if (!u.is_string() || !s) return fail("`mirror_urls`: expected an array of strings");
            cfg.mirror_urls.push_back(*s);
        }
    }
    if (const toml::node* manual = t->get("manual_path")) {
        if (!manual->is_string()) return fail("`manual_path`: expected a string");
        // Kept as written; whether the path exists is not checked here.
        cfg.manual_path = fs::path(*manual->value<std::string>());
    }
    return cfg;
}

// The reuse check: the installed runtime, or nothing when it must be (re)installed.
std::optional<RuntimeInfo> installed_runtime(const fs::path& runtime_dir) {
    const fs::path home = runtime_dir / "python";
    const fs::path version_file = runtime_dir / "VERSION";
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a path that cannot be examined
    // counts as not installed.
    if (!fs::is_directory(home, ec) || !fs::is_regular_file(version_file, ec)) return std::nullopt;
    auto text = read_utf8_file(version_file);
    if (!text) return std::nullopt;
    auto [version, sha256] = parse_version_file(*text);
    // `version` is copied, not moved, because the emptiness check below still reads it.
    RuntimeInfo info = runtime_info_for(home, version, sha256);
    // An empty second line is accepted: the digest is only recorded, and just the version and the
    // python3 file decide whether the install is reused.
    if (version.empty() || !fs::is_regular_file(info.python_exe, ec)) {
        TLOG_WARN(kRuntimeLog, "VERSION file format invalid, will reinstall");
        return std::nullopt;
    }
    TLOG_INFO(kRuntimeLog, "PyRuntime reused existing install", {"home", home.string()}, {"version", info.version});
    return info;
}

}  // namespace

// The triple is checked before anything else, so a digest set by the build replaces the published
// one but does not make a further target supported.
Result<RuntimeSpec> RuntimeSpec::for_target(std::string_view triple) {
    std::string_view published;
    if (triple == "x86_64-unknown-linux-gnu")
        published = kSha256X86_64;
    else if (triple == "aarch64-unknown-linux-gnu")
        published = kSha256Aarch64;
    else
        return std::unexpected(runtime_error("unsupported_target", {{"triple", triple}}));
    RuntimeSpec spec;
    spec.target_triple = std::string(triple);
    spec.release_tag = std::string(kRuntimeTag);
    spec.version = std::string(kRuntimeVersion);
    // For the aarch64 triple this gives
    // cpython-3.12.7+20241016-aarch64-unknown-linux-gnu-install_only.tar.gz.
    spec.archive_name = fmt::format("cpython-{}+{}-{}-install_only.tar.gz", kRuntimeVersion, kRuntimeTag, triple);
    // The test build expects its fixture archive instead; no binary takes a digest from outside.
    spec.expected_sha256 = std::string(build::kPyRuntimeSha256.empty() ? published : build::kPyRuntimeSha256);
    return spec;
}

Result<RuntimeSpec> RuntimeSpec::current() { return for_target(kBuildTriple); }

RuntimeInfo runtime_info_for(const fs::path& home, std::string version, std::string sha256) {
    RuntimeInfo info;
    info.home = home;
    info.python_exe = home / "bin" / "python3";
    info.lib_dir = home / "lib" / "python3.12";
    info.version = std::move(version);
    info.recorded_sha256 = std::move(sha256);
    return info;
}

Result<PyAppRuntimeConfig> parse_runtime_config(std::string_view toml_text) {
    auto root = config::parse_toml_document(toml_text);
    if (!root) return std::unexpected(Error(std::move(root.error().description)).context("parse config.toml"));
    return with_context(runtime_section(*root), "parse [pyapp.runtime]");
}

Result<PyAppRuntimeConfig> load_runtime_config() {
    const fs::path path = TRY(config::config_path());
    std::error_code ec;
    // No config file is a normal state and means defaults; a file that is there but fails to read
    // or parse is an error.
    if (!fs::is_regular_file(path, ec)) return PyAppRuntimeConfig{};
    std::string text = TRY(with_context_fn(io::read_file(path), [&] { return "read " + path.string(); }));
    return parse_runtime_config(text);
}

RuntimeSources RuntimeSources::built_in() {
    return RuntimeSources{std::string(build::kPyRuntimePrimary), split_commas(build::kPyRuntimeMirrors)};
}

std::vector<std::string> runtime_source_urls(const RuntimeSpec& spec, const std::vector<std::string>& mirror_urls,
                                             const RuntimeSources& sources) {
    // Configured addresses replace the built-in ones entirely and are returned untouched, with no
    // release path or archive name added. An empty `mirror_urls` array therefore behaves like a
    // missing one.
    if (!mirror_urls.empty()) return mirror_urls;
    const std::string primary = fmt::format("{}/astral-sh/python-build-standalone/releases/download/{}/{}",
                                            sources.primary_base, spec.release_tag, spec.archive_name);
    std::vector<std::string> urls{primary};
    // The primary comes first, then the proxies in list order: with primary address P and mirror
    // bases M1 and M2 the result is P, M1/P, M2/P.
    for (const auto& mirror : sources.mirror_bases) urls.push_back(mirror + "/" + primary);
    return urls;
}

Error runtime_error(std::string_view name, std::initializer_list<i18n::Arg> args) {
    // The one key whose code differs from its name.
    std::string_view code = name == "executable_missing_at" ? "executable_missing" : name;
    return Error(
        fmt::format("pyapp.runtime_{}: {}", code, i18n::localize(fmt::format("pyapp.runtime.{}", name), args)));
}

Result<void> runtime_executable_missing_error(const RuntimeInfo& info) {
    std::error_code ec;
    if (fs::is_regular_file(info.python_exe, ec)) return {};
    const std::string path = info.python_exe.string();
    return std::unexpected(runtime_error("executable_missing_at", {{"path", path}}));
}

std::pair<std::string, std::string> parse_version_file(std::string_view text) {
    // Each call cuts one line off the front of `text`, so the order of the two calls decides which
    // is the version. "3.12.7\r\nab" gives "3.12.7" and "ab"; without an LF the second is "".
    // Later lines are ignored.
    auto line = [&text]() {
        std::size_t lf = text.find('\n');
        std::string_view l = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        return std::string(text::trim_white_space(l));  // a CR before the LF goes with the trim
    };
    std::string first = line();
    std::string second = line();
    return {std::move(first), std::move(second)};
}

asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> RuntimeResolver::ensure() {
    if (auto filled = slot_.load()) co_return filled;
    auto guard = co_await install_lock_.lock();
    // Another caller may have filled the slot while this one waited for the lock; without this
    // second look each waiter would resolve the runtime again.
    if (auto filled = slot_.load()) co_return filled;
    // `guard` lives until the coroutine returns, so the lock covers the whole resolve, including
    // the download and unpacking.
    auto resolved = co_await resolve_locked();
    co_return resolved;
}

asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> RuntimeResolver::resolve_locked() {
    using Found = Result<std::pair<fs::path, std::optional<RuntimeInfo>>>;
    // Each awaitable is named before it is awaited (HACKING.md, coroutine rule 1).
    auto reuse_check = async::run_blocking<Found>([]() -> Found {
        // Path lookup and disk checks block, so they run through run_blocking and not directly in
        // the coroutine.
        fs::path dir = TRY(pyapp_runtime_dir());
        auto info = installed_runtime(dir);
        return std::make_pair(std::move(dir), std::move(info));
    });
    CO_TRY_LET(auto found, co_await std::move(reuse_check));
    // These are references into `found`, which stays alive in the coroutine frame across the later
    // awaits.
    auto& [runtime_dir, reused] = found;

    RuntimeInfo info;
    if (reused) {
        info = std::move(*reused);
    } else {
        // The spec is worked out only when an install is needed, so a target without a published
        // archive can still use a runtime already on disk.
        CO_TRY_LET(RuntimeSpec spec, settings_.spec ? Result<RuntimeSpec>(*settings_.spec) : RuntimeSpec::current());
        auto fetch = fetch_runtime_archive(spec, settings_);
        auto fetched = co_await std::move(fetch);
        if (!fetched) co_return std::unexpected(std::move(fetched).error().context("runtime install failed"));
        const fs::path archive = fetched->path;
        const fs::path home = runtime_dir / "python";
        const fs::path version_file = runtime_dir / "VERSION";
        auto unpack = async::run_blocking<Result<RuntimeInfo>>(
            [archive, home, version_file, spec] { return unpack_runtime(archive, home, version_file, spec); });
        CO_TRY_LET(info, co_await std::move(unpack));
        TLOG_INFO(kRuntimeLog, "PyRuntime installed", {"home", info.home.string()}, {"version", info.version});
    }
    auto record = std::make_shared<const RuntimeInfo>(std::move(info));
    std::shared_ptr<const RuntimeInfo> empty;
    // Filled under the lock, so a reader of the slot sees no record or the whole one.
    if (!slot_.compare_exchange_strong(empty, record)) record = empty;
    co_return record;
}

RuntimeResolver& process_runtime() {
    // Built on the first call with default InstallSettings; the language makes that initialisation
    // run once even when threads race.
    static RuntimeResolver resolver;
    return resolver;
}

asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> ensure_runtime() { return process_runtime().ensure(); }

}  // namespace tavik::pyapp
