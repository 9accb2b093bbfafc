#pragma once
// The user's configured default model, as the commands that need one read it.

#include <optional>
#include <string>

namespace tavik::config {

// The user's `default_model` from config.toml, or nothing: a missing home, a missing or
// unreadable file and an empty value all count as "not set". Never creates the file.
std::optional<std::string> config_default_model();

}  // namespace tavik::config
