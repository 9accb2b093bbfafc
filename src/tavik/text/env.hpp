#pragma once
// Environment variables read as text: a value counts only when it is valid UTF-8, the way every
// setting of ours taken from the environment is read.

#include <optional>
#include <string>

namespace tavik::text {

// The variable's value when it is set and valid UTF-8 (an empty value included).
std::optional<std::string> env_text(const char* name);

}  // namespace tavik::text
