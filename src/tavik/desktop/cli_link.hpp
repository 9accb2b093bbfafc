#pragma once
// Makes the `tavik` that ships beside the desktop shell reachable from a terminal: when no folder
// on PATH holds a `tavik`, ~/.local/bin/tavik becomes a symbolic link to it. Debian's ~/.profile
// puts ~/.local/bin on PATH at login, so no dotfile is edited. Nothing already at the link's
// place is ever replaced, not even a dangling link.

#include <filesystem>
#include <optional>
#include <string>

namespace tavik::desktop {

struct CliLinkInputs {
    std::filesystem::path exe_dir;  // the folder of the running shell, symbolic links resolved
    std::string path_list;          // $PATH of the shell's own process
    std::filesystem::path home;
};

enum class CliLinkOutcome {
    OnPath,     // some absolute PATH entry already holds a `tavik`
    NoProgram,  // <exe dir>/bin/tavik is not an executable file
    Linked,
    LeftAlone,  // something is already at ~/.local/bin/tavik
    Failed,
};

CliLinkOutcome link_cli(const CliLinkInputs& inputs);

// link_cli with this process's executable folder, $PATH and home; reports nothing, stops nothing.
void ensure_cli_on_path();

}  // namespace tavik::desktop
