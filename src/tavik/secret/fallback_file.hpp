#pragma once
// The encrypted fallback file `<dir>/<key>.enc` of a secret: a 12-byte nonce, then the secret's
// UTF-8 bytes encrypted with AES-256-GCM (no associated data), then the 16-byte tag; n + 28
// bytes in all. The key is SHA-256(context || machine id), computed afresh for every file and
// wiped after use.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::secret {

struct FallbackKeySource {
    std::string_view context;  // 16 ASCII bytes
    std::string_view machine_id;
};

using FallbackKey = std::array<unsigned char, 32>;

FallbackKey derive_fallback_key(const FallbackKeySource& source);

std::filesystem::path fallback_path(const std::filesystem::path& dir, std::string_view key);

// No value when there is no file at the path (nothing there, no folder to hold it, or something
// that is not a file) or when it is too short to hold a nonce (the latter with a WARN); an error
// naming the path when it cannot be looked at or read, and when it does not decrypt or does not
// hold UTF-8.
Result<std::optional<std::string>> read_fallback_secret(const std::filesystem::path& dir, std::string_view key,
                                                        const FallbackKeySource& source);

// Creates the folder (0700) when missing and replaces the file (0600) through a temporary file
// and a rename, so that a reader never sees half a file. Something other than a folder where the
// folder belongs fails naming the folder.
Result<void> write_fallback_secret(const std::filesystem::path& dir, std::string_view key, std::string_view value,
                                   const FallbackKeySource& source);

// Removes the file when there is one (a folder in its place is left alone); a failure is logged
// and returned naming the path (the secret survives).
Result<void> remove_fallback_secret(const std::filesystem::path& dir, std::string_view key);

}  // namespace tavik::secret
