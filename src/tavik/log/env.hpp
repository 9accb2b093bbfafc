#pragma once
// Environment variables the way the logging set-up reads them: a value counts only when it is
// valid UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace tavik::log {

// The variable's value when it is set and valid UTF-8 (an empty value included).
std::optional<std::string> env_text(const char* name);

}  // namespace tavik::log
