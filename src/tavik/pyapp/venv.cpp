#include "tavik/pyapp/venv.hpp"

#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/pyapp/deps_hash.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kVenvLog = "tavik::pyapp::venv";

std::string normalised_requirement_name(std::string_view dependency) {
    std::string name(dependency.substr(0, dependency.find_first_of(" !;<=>[~")));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_')
            c = '-';
    }
    return name;
}

std::vector<std::pair<std::string, std::string>> venv_child_vars() {
    return {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
}

// The venv module starts interpreters of its own (ensurepip, which starts pip) with the working
// directory on their path: the variable gives them what -P gives the first one.
std::vector<std::pair<std::string, std::string>> venv_create_vars() {
    auto vars = venv_child_vars();
    vars.emplace_back("PYTHONSAFEPATH", "1");
    return vars;
}

// Before a rebuild: the digest goes first, so that a build that fails half way can never sit
// beside the digest of the previous one and pass for current; then the old environment.
Result<void> clear_old_venv(const fs::path& app_dir, const fs::path& venv) {
    std::error_code ec;
    fs::remove(app_dir / "deps_hash.txt", ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("remove deps_hash.txt"));
    auto st = fs::symlink_status(venv, ec);
    if (ec) return {};  // nothing there
    if (!fs::is_directory(st))
        return std::unexpected(Error::from_errno(ENOTDIR).context("remove old venv " + venv.string()));
    fs::remove_all(venv, ec);  // links inside are removed, never followed
    if (ec) return std::unexpected(Error::from_error_code(ec).context("remove old venv " + venv.string()));
    return {};
}

// One step of a build (`python -m venv`, `pip install`) of the environment `venv`: the error of
// a spawn that failed, or the install failure with the step's standard error (logged under
// `failure`) when the step did.
asio::awaitable<Result<std::optional<registry::InstallStatus>>> run_venv_step(proc::ChildSpec spec, fs::path venv,
                                                                              const char* spawn_context,
                                                                              const char* failure, std::string app_id) {
    auto op = proc::run_captured(std::move(spec));
    auto done = co_await std::move(op);
    // The step ran under the umask the daemon was started with, as every child does; what it
    // made in the environment is the owner's alone all the same.
    auto tighten = async::run_blocking<Result<void>>([venv] { return io::make_tree_private(venv); });
    (void)co_await std::move(tighten);
    if (!done) co_return std::unexpected(std::move(done).error().context(spawn_context));
    if (done->status != 0) {
        std::string err = text::decode_utf8_lossy(done->err);
        TLOG_WARN(kVenvLog, failure, {"app", app_id}, {"error", err});
        co_return registry::InstallStatus{registry::InstallFailed{std::move(err)}};
    }
    co_return std::nullopt;
}

}  // namespace

bool is_refused_dependency(std::string_view dependency) {
    if (!dependency.empty() && dependency.front() == '-') return true;
    const std::string name = normalised_requirement_name(dependency);
    return name == "pyobjc-framework-applicationservices" || name == "pythonkoreans";
}

fs::path venv_python_path(std::string_view, const fs::path& app_dir) { return app_dir / "venv" / "bin" / "python"; }

fs::path venv_pip_path(const fs::path& venv) { return venv / "bin" / "pip"; }

asio::awaitable<Result<registry::InstallStatus>> ensure_venv(std::string app_id, fs::path app_dir,
                                                             std::vector<std::string> dependencies,
                                                             RuntimeResolver& runtime) {
    for (const auto& dep : dependencies)
        if (is_refused_dependency(dep))
            co_return std::unexpected(
                Error("pyapp.venv_dep_blacklisted: " + i18n::localize("pyapp.venv.dep_blacklisted", {{"name", dep}})));

    const fs::path venv = app_dir / "venv";
    const std::string digest = deps_hash_hex(dependencies);
    // Every awaitable is named before it is awaited (HACKING.md, coroutine rule 1).
    auto up_to_date = async::run_blocking<bool>(
        [app_dir, dependencies] { return venv_is_current(app_dir, dependencies); });
    const bool current = co_await std::move(up_to_date);
    if (current) co_return registry::InstallStatus{registry::InstallInstalled{}};

    auto clear = async::run_blocking<Result<void>>([app_dir, venv]() -> Result<void> {
        TRY(clear_old_venv(app_dir, venv));
        std::error_code ec;
        fs::create_directories(app_dir, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec));
        return {};
    });
    CO_TRY_VOID(co_await std::move(clear));

    CO_TRY_LET(auto rt, co_await runtime.ensure());
    CO_TRY_VOID(runtime_executable_missing_error(*rt));

    proc::ChildSpec create;
    create.exe = rt->python_exe.string();
    create.args = proc::python_args({"-m", "venv", venv.string()});
    create.env = proc::python_child_env(venv_create_vars());
    auto create_step = run_venv_step(std::move(create), venv, "spawn `python -m venv`", "venv create failed", app_id);
    CO_TRY_LET(auto create_failed, co_await std::move(create_step));
    if (create_failed) co_return std::move(*create_failed);

    if (!dependencies.empty()) {
        const fs::path pip = venv_pip_path(venv);
        std::error_code ec;
        if (!fs::is_regular_file(pip, ec)) {
            const std::string shown = pip.string();
            co_return std::unexpected(
                Error("pyapp.venv_pip_missing: " + i18n::localize("pyapp.venv.pip_missing", {{"path", shown}})));
        }
        // pip through the environment's interpreter, so that it gets the flags of every Python
        // child; the builds pip starts itself keep their own path (a setup.py imports its neighbours).
        proc::ChildSpec install;
        install.exe = venv_python_path(app_id, app_dir).string();
        std::vector<std::string> args = {pip.string(), "install"};
        args.insert(args.end(), dependencies.begin(), dependencies.end());
        install.args = proc::python_args(std::move(args));
        install.env = proc::python_child_env(venv_child_vars());
        auto install_step = run_venv_step(std::move(install), venv, "spawn pip install", "pip install failed", app_id);
        CO_TRY_LET(auto install_failed, co_await std::move(install_step));
        if (install_failed) co_return std::move(*install_failed);
    }

    auto write_digest = async::run_blocking<Result<void>>([app_dir, digest]() {
        return with_context(io::write_file_atomic(app_dir / "deps_hash.txt", digest, mode_t{0600}),
                            "write deps_hash.txt");
    });
    CO_TRY_VOID(co_await std::move(write_digest));
    TLOG_INFO(kVenvLog, "venv ready", {"app", app_id}, {"deps_count", dependencies.size()});
    co_return registry::InstallStatus{registry::InstallInstalled{}};
}

}  // namespace tavik::pyapp
