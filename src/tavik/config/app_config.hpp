#pragma once
// The configuration of the `tavik` program: the build-default text of the build's profile with
// the user's `config.toml` overrides laid over it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::config {

struct SeedConfig {
    std::string ws_url;
    std::string rest_url;
    std::uint64_t connect_timeout_secs = 30;
    std::uint64_t request_timeout_secs = 60;
    bool operator==(const SeedConfig&) const = default;
};

struct LorvaConfig {
    std::string base_url;
    std::uint64_t connect_timeout_secs = 30;
    std::uint64_t request_timeout_secs = 60;
    bool operator==(const LorvaConfig&) const = default;
};

struct ApprovalConfig {
    // The largest wait the file can hold: TOML integers are signed 64-bit.
    static constexpr std::uint64_t kMaxTimeoutSecs = 9223372036854775807ull;

    std::string default_level;
    std::vector<std::string> whitelist;
    std::vector<std::string> blacklist;
    std::uint64_t timeout_secs = 290;
    bool operator==(const ApprovalConfig&) const = default;

    // The record taken when a configuration has no [approval] table at all.
    static ApprovalConfig defaults();
};

// The local API: which web pages besides the desktop shell's own it serves.
struct LocalApiConfig {
    // Exact page origins ("http://localhost:2000") for UI development; empty by default.
    std::vector<std::string> allowed_origins;
    bool operator==(const LocalApiConfig&) const = default;
};

struct AppConfig {
    SeedConfig seed;
    LorvaConfig lorva;
    ApprovalConfig approval = ApprovalConfig::defaults();
    LocalApiConfig local_api;
    std::optional<std::string> default_model;
    std::optional<std::string> device_id;
    std::optional<std::string> lang;
    bool operator==(const AppConfig&) const = default;

    // Reads a whole TOML text as an AppConfig (errors carry the TOML position framing).
    static Result<AppConfig> from_toml_text(std::string_view text);
    // The embedded build defaults; a build whose text does not read stops the process.
    static AppConfig builtin_defaults();
    // Build defaults with the user file at `path` laid over them.
    static Result<AppConfig> load(const std::filesystem::path& path);
    // Writes the user-owned keys back to `path`, keeping every key of the file it does not own
    // (`[local_api]` is only ever edited by hand).
    // A `path` that is a symbolic link stays one: the file it leads to is replaced.
    Result<void> save(const std::filesystem::path& path) const;
};

// The build profile word ("dev", "pre" or "prod") and the build-default text compiled in.
std::string_view build_profile();
std::string_view build_defaults_text();

}  // namespace tavik::config
