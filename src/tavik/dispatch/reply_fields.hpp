#pragma once
// Reading the members of a daemon reply for display: lookups that tolerate any shape, the
// display text of an id-like value, and padding by characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// The member `key` of an object; nullptr for a missing member or a value that is no object.
const json::Value* find_member(const json::Value& v, std::string_view key);
// The member's text when it is a string.
std::optional<std::string> string_member(const json::Value& v, std::string_view key);

// json::display_text of the first of `keys` that the object has; nothing when it has none, or
// when the text is empty or "null".
std::optional<std::string> id_text(const json::Value& v, std::initializer_list<std::string_view> keys);

// `path?key=<id>` with the id form-encoded, so that an "&" in it stays inside its value.
std::string id_target(std::string path, std::string key, std::string id);

// `text` followed by spaces up to `width` characters (code points); longer text stays whole.
std::string pad_chars(std::string_view text, std::size_t width);
// Spaces before `text` up to `width` characters.
std::string pad_chars_left(std::string_view text, std::size_t width);

}  // namespace tavik::dispatch
