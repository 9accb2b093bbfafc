#pragma once
// The daemon's own CPython: which build is wanted, where it comes from, and `ensure_runtime`,
// which resolves it once per process and installs it on first need.
//
//   <pyapp>/runtime/python/          the python home (bin/python3, lib/python3.12)
//   <pyapp>/runtime/VERSION          "3.12.7\n<sha256>\n"
//   <pyapp>/runtime/_download/       archives, downloaded or dropped there by hand
//
// Every Python child of the daemon runs this runtime; no other Python on the machine is used.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/mutex.hpp"
#include "tavik/error.hpp"
#include "tavik/i18n/localize.hpp"

namespace tavik::pyapp {

struct RuntimeSpec {
    std::string target_triple;
    std::string archive_name;     // cpython-3.12.7+20241016-<triple>-install_only.tar.gz
    std::string version;          // "3.12.7"
    std::string expected_sha256;  // 64 lower-case hex digits; every archive must have it
    std::string release_tag;      // "20241016"

    // The build for the target this program was built for; `pyapp.runtime.unsupported_target`
    // elsewhere.
    static Result<RuntimeSpec> current();
    static Result<RuntimeSpec> for_target(std::string_view triple);
};

struct RuntimeInfo {
    std::filesystem::path home;        // <pyapp>/runtime/python
    std::filesystem::path python_exe;  // <home>/bin/python3
    std::filesystem::path lib_dir;     // <home>/lib/python3.12 (not checked)
    std::string version;               // line 1 of VERSION
    std::string recorded_sha256;       // line 2 of VERSION, "" when missing
};

RuntimeInfo runtime_info_for(const std::filesystem::path& home, std::string version, std::string sha256);

// `[pyapp.runtime]` of config.toml, read straight from the file on each install attempt.
struct PyAppRuntimeConfig {
    std::vector<std::string> mirror_urls;  // when not empty, the whole source list
    std::optional<std::filesystem::path> manual_path;
};
Result<PyAppRuntimeConfig> load_runtime_config();
Result<PyAppRuntimeConfig> parse_runtime_config(std::string_view toml_text);

// Where the archive is downloaded from when config.toml names no mirrors: the primary release
// host and the download proxies, a build setting of each profile.
struct RuntimeSources {
    std::string primary_base;               // scheme and host, no trailing slash
    std::vector<std::string> mirror_bases;  // each prefixed to the whole primary URL
    static RuntimeSources built_in();
};
std::vector<std::string> runtime_source_urls(const RuntimeSpec& spec, const std::vector<std::string>& mirror_urls,
                                             const RuntimeSources& sources = RuntimeSources::built_in());

// "pyapp.runtime_<name>: " + the localised text of `pyapp.runtime.<name>`.
Error runtime_error(std::string_view name, std::initializer_list<i18n::Arg> args = {});

// The resolved runtime's python is still a regular file; `pyapp.runtime_executable_missing`
// with its path otherwise. Callers check right before starting a process, because
// `ensure_runtime` does not look at the disk again once it has resolved the runtime.
Result<void> runtime_executable_missing_error(const RuntimeInfo& info);

// VERSION's two lines, split at LF or CRLF and trimmed; a missing line is "".
std::pair<std::string, std::string> parse_version_file(std::string_view text);

// What an install may be given in a test: other source hosts, a shorter download limit.
struct InstallSettings {
    RuntimeSources sources = RuntimeSources::built_in();
    std::chrono::milliseconds download_timeout{60'000};
    std::optional<RuntimeSpec> spec;  // a test's own archive; nullopt: RuntimeSpec::current()
};

// One slot and one install lock. The program has one (`ensure_runtime`); tests make their own.
class RuntimeResolver {
public:
    explicit RuntimeResolver(InstallSettings settings = {}) : settings_(std::move(settings)) {}

    // The slot when filled (no lock, no disk); otherwise the reuse check or an install under the
    // lock, callers served in arrival order. After a failure the slot stays empty.
    boost::asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> ensure();

private:
    boost::asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> resolve_locked();

    InstallSettings settings_;
    std::atomic<std::shared_ptr<const RuntimeInfo>> slot_;
    async::AsyncMutex install_lock_;
};

// The process-wide resolver: every user of the runtime goes through it.
RuntimeResolver& process_runtime();
boost::asio::awaitable<Result<std::shared_ptr<const RuntimeInfo>>> ensure_runtime();

}  // namespace tavik::pyapp
