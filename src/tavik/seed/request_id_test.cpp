/*
 * Checks the character distribution of the random suffix, the fixed width of the time part and the
 * shape of a whole id.
 */
#include "tavik/seed/request_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tavik::seed {
namespace {

TEST(RequestId, SuffixFavoursDigitsAndStopsAtP) {
    std::map<char, int> counts;
    // 12000 ids of six characters make 72000 draws, so a letter is expected 2000 times and a
    // digit, with twice the share, 4000 times.
    const int n = 36 * 2000 / 6;  // 2000 draws expected per step of 1/36
    for (int i = 0; i < n; ++i) {
        std::string s = request_id_suffix();
        ASSERT_EQ(s.size(), 6u);
        for (char c : s) ++counts[c];
    }
    EXPECT_EQ(counts.size(), 26u);  // ten digits and a..p, nothing else
    for (auto [c, k] : counts) {
        const bool digit = c >= '0' && c <= '9';
        ASSERT_TRUE(digit || (c >= 'a' && c <= 'p')) << c;
        const int expected = digit ? 4000 : 2000;
        // The band of 20 percent, 3200 to 4800 for digits, is many standard deviations wide, so
        // chance failures are very unlikely.
        EXPECT_GT(k, expected * 8 / 10) << c;
        EXPECT_LT(k, expected * 12 / 10) << c;
    }
}

TEST(RequestId, TimePartIsEightBase36Digits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00000000"},
        {35, "0000000z"},
        {36, "00000010"},
        {1'700'000'000'000ull, "loyw3v28"},
        {36ull * 36 * 36 * 36 * 36 * 36 * 36 * 36 + 1, "00000001"},  // nine digits: the first is cut
    };
    for (auto [ms, text] : cases) EXPECT_EQ(request_id_time_part(ms), text) << ms;
}

TEST(RequestId, NewIdHasTimeHyphenAndSuffix) {
    for (int i = 0; i < 50; ++i) EXPECT_THAT(new_request_id(), ::testing::MatchesRegex("^[0-9a-z]{8}-[0-9a-p]{6}$"));
}

}  // namespace
}  // namespace tavik::seed
