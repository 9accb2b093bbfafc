#pragma once
// The top-frame script that defines the page-side bridge `window.__TAVIK_IPC__`.

#include <string>
#include <string_view>

namespace tavik::desktop::shell {

// `invoke(cmd, args)` returns a Promise of the command's value, rejected with the error text.
// Each message carries `token`, which only our script knows; the shell answers nothing else.
std::string bridge_script(std::string_view token);

}  // namespace tavik::desktop::shell
