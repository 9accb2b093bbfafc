#pragma once
// The REPL commands of `app discuss` that read and change the session's parameters. Each takes
// the text after the command word and gives back what it prints on standard output (one line;
// the help: several), without a final line feed. None of them fails or sends a request.

#include <optional>
#include <string>
#include <string_view>

#include "tavik/dispatch/app_params.hpp"

namespace tavik::dispatch {

// /mode [auto|full|patch]: stores the upper-case form.
std::string set_discuss_mode(std::string_view arg, AppParams& params);
// /effort [minimal|low|medium|high|xhigh|none]: stores the upper-case form.
std::string set_discuss_effort(std::string_view arg, AppParams& params);
// /model [id|clear]: the model of the next turn, any id as typed.
std::string set_discuss_model(std::string_view arg, std::optional<std::string>& model);
// /params [clear | key value]: lists, clears or sets one of the seven numeric and reasoning
// parameters (tools and edit mode are listed, never changed here).
std::string apply_discuss_params(std::string_view arg, AppParams& params);
// /include [1|on|true|0|off|false].
std::string set_discuss_include(std::string_view arg, bool& include_current);
// /help
std::string print_discuss_help();

}  // namespace tavik::dispatch
