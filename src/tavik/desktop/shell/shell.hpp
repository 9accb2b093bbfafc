#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1: start-up, windows, the page bridge and the page
// scheme. Every GTK and WebKit call runs on the main thread; task commands run on a small pool
// and hand their answers back to the main loop.

#include <optional>
#include <string>

namespace tavik::desktop::shell {

// What `--version` or `--help` (`-V`, `-h`) among the arguments prints, else nothing.
std::optional<std::string> self_description(int argc, char** argv);

// Resolves locale and theme, finds or starts the daemon, builds the first window hidden and runs
// the main loop until the last window closes. The process's exit status.
int run(int argc, char** argv);

}  // namespace tavik::desktop::shell
