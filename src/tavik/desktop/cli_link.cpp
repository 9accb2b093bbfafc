#include "tavik/desktop/cli_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "tavik/config/paths.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop {
namespace fs = std::filesystem;
namespace {

bool path_holds_tavik(std::string_view list) {
    while (true) {
        const auto colon = list.find(':');
        const std::string_view entry = list.substr(0, colon);
        // Empty and relative entries would name the working folder, which is nobody's install.
        if (!entry.empty() && entry.front() == '/') {
            struct stat st {};
            if (::stat((fs::path(entry) / "tavik").c_str(), &st) == 0) return true;
        }
        if (colon == std::string_view::npos) return false;
        list.remove_prefix(colon + 1);
    }
}

bool is_executable_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

CliLinkOutcome link_cli(const CliLinkInputs& in) {
    if (path_holds_tavik(in.path_list)) return CliLinkOutcome::OnPath;
    const fs::path program = in.exe_dir / "bin" / "tavik";
    // A link to a missing program would block the link of a later real install for good.
    if (!is_executable_regular(program)) return CliLinkOutcome::NoProgram;
    std::error_code ec;
    const fs::path target = fs::canonical(program, ec);
    if (ec) return CliLinkOutcome::Failed;
    const fs::path folder = in.home / ".local" / "bin";
    fs::create_directories(folder, ec);
    if (ec) return CliLinkOutcome::Failed;
    // symlink(2) fails on anything already there, which is the point: nothing is overwritten.
    if (::symlink(target.c_str(), (folder / "tavik").c_str()) == 0) return CliLinkOutcome::Linked;
    return errno == EEXIST ? CliLinkOutcome::LeftAlone : CliLinkOutcome::Failed;
}

void ensure_cli_on_path() {
    auto exe = proc::current_exe_path();
    auto home = config::home_dir();
    if (!exe || !home) return;
    std::error_code ec;
    const fs::path real = fs::canonical(*exe, ec);
    if (ec) return;
    const char* path = std::getenv("PATH");
    (void)link_cli({real.parent_path(), path ? path : "", *home});  // never stops the start
}

}  // namespace tavik::desktop
