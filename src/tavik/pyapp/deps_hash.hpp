#pragma once
// The digest of an app's dependency list: which list a virtual environment was built for.
// `deps_hash.txt` holds it; a changed digest means the environment is out of date.

#include <span>
#include <string>

namespace tavik::pyapp {

// Sorted by bytes, duplicates dropped, joined with "\n", SHA-256 as 64 lower-case hex digits.
// The order and repetition of the manifest's list therefore do not matter.
std::string deps_hash_hex(std::span<const std::string> dependencies);

}  // namespace tavik::pyapp
