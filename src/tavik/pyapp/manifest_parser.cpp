/*
 * Runs the managed Python twice over an app's source: once to compile it, once with the embedded
 * script that prints its manifest. Both calls resolve the runtime first, start a child process and
 * capture its output. A child that could not be run is reported with the name of the step, while a
 * non-zero exit becomes a coded, localized message built from standard error.
 */
#include "tavik/pyapp/manifest_parser.hpp"

#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/pyapp/temp_script.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace detail {
// A const at namespace scope has internal linkage by default; extern lets this name refer to a
// definition elsewhere.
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

}  // namespace

std::string_view introspect_script_text() { return detail::kIntrospectScript; }

asio::awaitable<Result<void>> check_py_compile(fs::path script, RuntimeResolver& runtime) {
    CO_TRY_LET(auto rt, co_await runtime.ensure());
    // An error here ends the call before a child is started.
    CO_TRY_VOID(runtime_executable_missing_error(*rt));
    proc::ChildSpec spec;
    spec.exe = rt->python_exe.string();
    spec.args = proc::python_args({"-m", "py_compile", script.string()});
    spec.env = proc::python_child_env();
    auto compile = proc::run_captured(std::move(spec));  // the awaitable alone spans the wait
    auto out = co_await std::move(compile);
    if (!out) co_return std::unexpected(std::move(out).error().context("spawn py_compile"));
    if (out->status == 0) co_return Result<void>{};
    // The log gets the whole standard error, the returned error the text with its end trimmed.
    const std::string err = text::decode_utf8_lossy(out->err);
    TLOG_WARN(kManifestLog, "py_compile failed", {"script", script.string()}, {"error", err});
    const std::string detail = error_detail(out->err);
    // The code before the colon is the same in every language; the text after it is localized.
    co_return std::unexpected(
        Error("pyapp.script_compile_failed: " + i18n::localize("pyapp.manifest.compile_failed", {{"detail", detail}})));
}

asio::awaitable<Result<records::PyAppManifest>> introspect_manifest(fs::path script, RuntimeResolver& runtime) {
    CO_TRY_LET(auto rt, co_await runtime.ensure());
    CO_TRY_VOID(runtime_executable_missing_error(*rt));
    auto write = async::run_blocking<Result<ScriptFile>>([] {
        return write_temp_script("introspect", detail::kIntrospectScript, "create introspect tempfile",
                                 "write introspect.py");
    });
    CO_TRY_LET(ScriptFile temp, co_await std::move(write));  // removed when the call ends, whichever way

    proc::ChildSpec spec;
    spec.exe = rt->python_exe.string();
    // The child opens the temporary script by path, so `temp` has to stay alive until the wait
    // below is over.
    spec.args = proc::python_args({temp.path().string(), script.string()});
    // Asks Python for UTF-8 output whatever the locale is; the check after the run refuses other
    // bytes.
    spec.env = proc::python_child_env({{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}});
    auto introspect = proc::run_captured(std::move(spec));
    auto out = co_await std::move(introspect);
    if (!out) co_return std::unexpected(std::move(out).error().context("spawn python introspect"));
    if (out->status != 0) {
        const std::string detail = error_detail(out->err);
        co_return std::unexpected(Error("pyapp.manifest_parse_failed: " +
                                        i18n::localize("pyapp.manifest.parse_failed", {{"detail", detail}})));
    }
    // Strict here, unlike for standard error: a lossy decoding could silently change names or
    // other values in the manifest.
    if (!text::is_valid_utf8(out->out)) co_return fail("introspect stdout not utf8");
    auto manifest = records::parse_pyapp_manifest(text::trim_white_space(out->out));
    if (!manifest) {
        // Shows the raw output together with the parser's reason, as either alone may not explain
        // the failure.
        const std::string shown = out->out + " (parse error: " + manifest.error().chain_text() + ")";
        co_return std::unexpected(Error("pyapp.manifest_invalid_json: " +
                                        i18n::localize("pyapp.manifest.invalid_json", {{"stdout", shown}})));
    }
    // `*manifest` is not a plain local name, so without std::move the record would be copied.
    co_return std::move(*manifest);
}

}  // namespace tavik::pyapp
