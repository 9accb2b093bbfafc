#include "tavik/pyapp/manifest_parser.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace detail {
extern const std::string_view kIntrospectScript;
}

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kManifestLog = "tavik::pyapp::manifest_parser";

// A child's standard error as the detail of an error text: decoded lossily, the final line end
// dropped.
std::string error_detail(const std::string& raw) {
    return std::string(text::trim_white_space_end(text::decode_utf8_lossy(raw)));
}

// The temporary copy of the script; removed when the call ends, whichever way it ends.
struct TempScript {
    fs::path path;
    TempScript() = default;
    TempScript(const TempScript&) = delete;
    TempScript& operator=(const TempScript&) = delete;
    ~TempScript() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

Result<fs::path> write_temp_script() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("create introspect tempfile"));
    std::string tmpl = (dir / "tavik-introspect-XXXXXX.py").string();
    int fd = ::mkstemps(tmpl.data(), 3);  // mode 0600
    if (fd < 0) return std::unexpected(Error::from_errno(errno).context("create introspect tempfile"));
    fs::path path(tmpl);
    std::string_view rest = detail::kIntrospectScript;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(Error::from_errno(err).context("write introspect.py"));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return path;
}

}  // namespace

std::string_view introspect_script_text() { return detail::kIntrospectScript; }

asio::awaitable<Result<void>> check_py_compile(fs::path script, RuntimeResolver& runtime) {
    CO_TRY_LET(auto rt, co_await runtime.ensure());
    CO_TRY_VOID(runtime_executable_missing_error(*rt));
    proc::ChildSpec spec;
    spec.exe = rt->python_exe.string();
    spec.args = {"-m", "py_compile", script.string()};
    spec.env = proc::python_child_env();
    auto compile = proc::run_captured(std::move(spec));  // the awaitable alone spans the wait
    auto out = co_await std::move(compile);
    if (!out) co_return std::unexpected(std::move(out).error().context("spawn py_compile"));
    if (out->status == 0) co_return Result<void>{};
    const std::string err = text::decode_utf8_lossy(out->err);
    TLOG_WARN(kManifestLog, "py_compile failed", {"script", script.string()}, {"error", err});
    const std::string detail = error_detail(out->err);
    co_return std::unexpected(Error("pyapp.script_compile_failed: " +
                                    i18n::localize("pyapp.manifest.compile_failed", {{"detail", detail}})));
}

asio::awaitable<Result<records::PyAppManifest>> introspect_manifest(fs::path script, RuntimeResolver& runtime) {
    CO_TRY_LET(auto rt, co_await runtime.ensure());
    CO_TRY_VOID(runtime_executable_missing_error(*rt));
    TempScript temp;
    auto write = async::run_blocking<Result<fs::path>>([] { return write_temp_script(); });
    CO_TRY_LET(temp.path, co_await std::move(write));

    proc::ChildSpec spec;
    spec.exe = rt->python_exe.string();
    spec.args = {temp.path.string(), script.string()};
    spec.env = proc::python_child_env({{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}});
    auto introspect = proc::run_captured(std::move(spec));
    auto out = co_await std::move(introspect);
    if (!out) co_return std::unexpected(std::move(out).error().context("spawn python introspect"));
    if (out->status != 0) {
        const std::string detail = error_detail(out->err);
        co_return std::unexpected(Error("pyapp.manifest_parse_failed: " +
                                        i18n::localize("pyapp.manifest.parse_failed", {{"detail", detail}})));
    }
    if (!text::is_valid_utf8(out->out)) co_return fail("introspect stdout not utf8");
    auto manifest = records::parse_pyapp_manifest(text::trim_white_space(out->out));
    if (!manifest) {
        const std::string shown = out->out + " (parse error: " + manifest.error().chain_text() + ")";
        co_return std::unexpected(Error("pyapp.manifest_invalid_json: " +
                                        i18n::localize("pyapp.manifest.invalid_json", {{"stdout", shown}})));
    }
    co_return std::move(*manifest);
}

}  // namespace tavik::pyapp
