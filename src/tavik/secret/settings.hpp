#pragma once
// What a secret store is set up with. The defaults are what the program uses.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::secret {

struct SecretSettings {
    // Hashed in front of the machine id to make the key of the fallback files. Files written
    // under one value cannot be read under another, so the default never changes between
    // versions; it is a setting so that a deployment can choose its own.
    static constexpr std::string_view kDefaultFallbackKeyContext = "tavik-secrets-v1";
    std::string fallback_key_context{kDefaultFallbackKeyContext};

    // Longest wait for one call to the system credential store.
    std::chrono::milliseconds keyring_timeout{3000};

    // Folder of the fallback files; empty means `secrets` in the data directory.
    std::filesystem::path fallback_dir;

    // Identity the fallback key is bound to; empty means this machine's (machine_id()).
    std::string machine_id;
};

}  // namespace tavik::secret
