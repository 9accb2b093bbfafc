/*
 * Feeds literal JSON, candidate lists and typed answers to the parser, both displays and
 * parse_choice, and compares whole results. The expected header and hint are English text, so each
 * test runs inside a fixture that sets the UI locale first.
 */
#include "tavik/dispatch/high_candidates.hpp"

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"

namespace tavik::dispatch {
namespace {

// The locale outlives a test, so the one found at the start is kept in saved_ and put back
// afterwards for whatever runs next.
struct HighCandidates : testing::Test {
    void SetUp() override {
        saved_ = std::string(i18n::current_ui_locale());
        i18n::set_ui_locale("en");
    }
    void TearDown() override { i18n::set_ui_locale(saved_); }
    std::string saved_;
};

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_value(text); }

TEST_F(HighCandidates, ParseRouting) {
    // Of the six entries three survive: "12" without a score and "15" with a text score both count
    // as 0, while the numeric appId, the missing name and the bare string are dropped.
    auto r = parse_high_candidates(
        parsed(R"({"tier":"high","score":1,"matchedName":"tidy-a","matchedAppId":"11","highCandidates":[)"
               R"({"appId":"11","name":"tidy-a","score":0.95},{"appId":"12","name":"tidy-b"},)"
               R"({"appId":13,"name":"number id","score":0.9},{"appId":"14","score":0.9},"junk",)"
               R"({"appId":"15","name":"text score","score":"0.99"}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tier, "high");
    EXPECT_EQ(r->score, 1.0);
    EXPECT_EQ(r->matched_name, "tidy-a");
    EXPECT_EQ(r->high_candidates,
              (std::vector<HighCandidate>{{"11", "tidy-a", 0.95}, {"12", "tidy-b", 0}, {"15", "text score", 0}}));

    // Wrong types outside tier fall back to 0, nullopt and an empty list.
    r = parse_high_candidates(parsed(R"({"tier":"miss","score":"x","matchedName":null,"highCandidates":{}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->score, 0.0);
    EXPECT_EQ(r->matched_name, std::nullopt);
    EXPECT_TRUE(r->high_candidates.empty());

    for (std::string_view no_answer : {R"({"tier":1,"score":1})", R"({"score":1})", "null", R"(["high"])"})
        EXPECT_FALSE(parse_high_candidates(parsed(no_answer))) << no_answer;
}

TEST_F(HighCandidates, PickerScreen) {
    // The second name carries an ESC and a BEL; each must come out as U+FFFD, the three bytes in
    // r, with the printable text between them kept.
    const std::vector<HighCandidate> two{{"11", "tidy-a", 0.95}, {"12", "tidy\x1b]0;x\x07-b", 0.9}};
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(render_high_candidates(two, 1),
              "\x1b[1;1H\x1b[2JMultiple scripts matched, please choose:"
              "\x1b[2;1H   tidy-a  (0.95)"
              "\x1b[3;1H\x1b[38;5;14m ❯ tidy" +
                  r + "]0;x" + r +
                  "-b  (0.90)\x1b[0m"
                  "\x1b[4;1H\x1b[38;5;8m↑↓ select  Enter confirm  Esc cancel\x1b[0m");
}

TEST_F(HighCandidates, NumberedChoice) {
    EXPECT_EQ(numbered_candidates({{"11", "tidy-a", 0.95}, {"12", "tidy-b", 0.899}}),
              "Multiple scripts matched, please choose:\n  1. tidy-a  (0.95)\n  2. tidy-b  (0.90)\n");
    // With two candidates, 2 is the last valid answer and gives index 1. The long run of nines
    // passes the digit check but overflows std::size_t.
    const struct {
        std::string_view answer;
        std::optional<std::size_t> index;
    } cases[] = {
        {"1", 0}, {"2", 1},  {" +2 ", 1}, {"02", 1},   {"0", {}},   {"3", {}},   {"a", {}},
        {"", {}}, {"+", {}}, {"-1", {}},  {"1.0", {}}, {"1 2", {}}, {"++1", {}}, {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_choice(c.answer, 2), c.index) << c.answer;
}

}  // namespace
}  // namespace tavik::dispatch
