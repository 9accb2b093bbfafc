#pragma once
// Internal to the redaction module: the key-masking passes, for any list of keys.

#include <span>
#include <string>
#include <string_view>

namespace tavik::redact {

// One pass per key, in order, each over the output of the one before.
std::string mask_keys(std::string_view text, std::span<const std::string_view> keys);

}  // namespace tavik::redact
