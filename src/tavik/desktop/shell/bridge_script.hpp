#pragma once
// The top-frame script that defines the page-side bridge `window.__TAVIK_IPC__`.

#include <string>
#include <string_view>

namespace tavik::desktop::shell {

// `invoke(cmd, args)` returns a Promise of the command's value, rejected with the error text.
// Each message carries `token`, which only our script knows; the shell answers nothing else.
// `listen(name, cb)` registers `cb` for the shell's events of that name (called with
// {event, payload}) and returns the function that unregisters it.
std::string bridge_script(std::string_view token);

// The script that hands one event to a page's listeners; `payload_json` is a JSON text.
std::string event_script(std::string_view token, std::string_view name, std::string_view payload_json);

}  // namespace tavik::desktop::shell
