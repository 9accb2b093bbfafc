#include "tavik/seed/request_id.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavik::seed {
namespace {

TEST(RequestId, RequestIdSuffixIsUniformOverDigitsAndLetters) {
    std::map<char, int> counts;
    const int n = 36 * 2000 / 6;
    for (int i = 0; i < n; ++i) {
        std::string s = request_id_suffix();
        ASSERT_EQ(s.size(), 6u);
        for (char c : s) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
            ++counts[c];
        }
    }
    EXPECT_EQ(counts.size(), 36u);  // q..z appear too
    for (auto [c, k] : counts) {
        EXPECT_GT(k, 1600) << c;  // expected 2000 each
        EXPECT_LT(k, 2400) << c;
    }
}

}  // namespace
}  // namespace tavik::seed
