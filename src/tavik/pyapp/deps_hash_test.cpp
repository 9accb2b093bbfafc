/*
 * Compares the dependency digest with fixed SHA-256 values, so a change in sorting, dropping of
 * duplicates or joining shows up as a mismatch.
 */
#include "tavik/pyapp/deps_hash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik::pyapp {
namespace {

TEST(DepsHash, SortedDedupedJoined) {
    struct Case {
        std::vector<std::string> deps;
        std::string digest;
    };
    const std::string ab = "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78";  // "a\nb"
    // The empty list hashes zero bytes; "b", "a", "b", "a" reduces to "a\nb", without a trailing
    // newline.
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"a", "b"}, ab},
        {{"b", "a"}, ab},
        {{"b", "a", "b", "a"}, ab},
        {{"requests>=2"}, "7b7744ecf5e5f6b14edb5d94bcfe026ef38fabe119e77b4d667e82baa04500da"},
    };
    for (const auto& k : cases) EXPECT_EQ(deps_hash_hex(k.deps), k.digest);
}

}  // namespace
}  // namespace tavik::pyapp
