/*
 * Finds the keyword as a plain substring and uses it as given, so callers must lower-case it
 * first: "Web" cannot match lower-cased text.
 */
#include "tavik/dispatch/tool_filter.hpp"

#include <string>

#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

bool tool_matches_keyword(std::string_view keyword, const json::Value& tool) {
    for (const char* member : {"id", "name", "description"}) {
        if (text::to_lower(json::json_get_string(tool, member)).find(keyword) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tavik::dispatch
