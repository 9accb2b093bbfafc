#pragma once
// Desktop notifications through libnotify. Showing one is a synchronous D-Bus call that may wait
// up to 25 s for a slow or missing server, so every libnotify call runs on one thread of its own
// and the answer is handed back to the main loop: the windows and the other commands never wait.

#include <functional>
#include <string>

#include "tavik/error.hpp"

namespace tavik::desktop::shell {

// Starts the notification thread (once; later calls do nothing).
void start_notifier();

// Shows `title` / `body` (no icon, action or hint of ours); `done` runs on the main loop with
// nothing or the error text of libnotify. A server that renders markup gets the body escaped, so
// the text shown is the text given.
void notify_async(std::string title, std::string body, std::function<void(Result<void>)> done);

}  // namespace tavik::desktop::shell
