#pragma once
// The client-side filter of `tools --keyword`.

#include <string_view>

#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// True when the lower-cased keyword occurs in the tool's "id", else "name", else "description"
// (each lower-cased with full Unicode mapping; a missing or non-text member counts as "").
bool tool_matches_keyword(std::string_view keyword, const json::Value& tool);

}  // namespace tavik::dispatch
