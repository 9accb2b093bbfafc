#pragma once
// `/tool`: lists, replaces or clears the tool ids enabled for the next turns. The ids are not
// checked against any catalogue; duplicates stay.

#include <string>
#include <string_view>
#include <vector>

#include "tavik/term/out.hpp"

namespace tavik::chat_client {

// "clear" empties the list, "" lists it, anything else replaces it with its words.
void run_tool_slash_command(std::string_view argument, std::vector<std::string>& tools, term::Sink& out);

}  // namespace tavik::chat_client
