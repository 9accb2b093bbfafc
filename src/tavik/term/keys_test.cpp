#include "tavik/term/keys.hpp"

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

using K = PickerKey;

std::vector<K> decode(const std::vector<std::string>& reads, bool idle_at_end = false) {
    KeyDecoder d;
    std::vector<K> out;
    for (const auto& r : reads) d.feed(r, out);
    if (idle_at_end) d.idle(out);
    return out;
}

TEST(KeyDecoder, TableOfSequences) {
    const struct {
        std::string bytes;
        std::vector<K> keys;
    } cases[] = {
        {"\r", {K::Enter}},
        {"\n", {K::Enter}},
        {"\x1b[A", {K::Up}},
        {"\x1bOA", {K::Up}},
        {"\x1b[B", {K::Down}},
        {"\x1bOB", {K::Down}},
        {"c", {K::Cancel}},
        {"q", {K::Cancel}},
        {"\x03", {K::Cancel}},
        {"\x11", {K::Cancel}},
        {"\x1b"
         "c",
         {K::Cancel}},
        {"\x1bq", {K::Cancel}},
        // Keys that mean nothing to the picker, whole sequences included.
        {"xC Q\t\x7f", {}},
        {"\x1b[C\x1b[D\x1bOC", {}},
        {"\x1b[1;5A\x1b[200~\x1b[15~", {}},  // parameters never read as keys ("5", "1", "~")
        {"\x1bx", {}},                       // Alt+x
        {"\xE4\xB8\x96", {}},                // a UTF-8 character
        // Several keys in one read, in order.
        {"\x1b[B\x1b[B\x1b[A\r", {K::Down, K::Down, K::Up, K::Enter}},
        {"\x1b[1;2Bq", {K::Cancel}},
        // ESC ESC: the first was the Escape key; the second waits for what follows it.
        {"\x1b\x1b[A", {K::Cancel, K::Up}},
        // A new sequence cuts a broken one short.
        {"\x1b[\x1b[B", {K::Down}},
        {"\x1b[12\x1bOA", {K::Up}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.keys) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, SequencesSplitAcrossReads) {
    EXPECT_EQ(decode({"\x1b", "[", "A"}), std::vector<K>{K::Up});
    EXPECT_EQ(decode({"\x1bO", "B"}), std::vector<K>{K::Down});
    EXPECT_EQ(decode({"\x1b[1", ";5", "A", "\r"}), std::vector<K>{K::Enter});
    EXPECT_EQ(decode({"\x1b", "q"}), std::vector<K>{K::Cancel});
}

TEST(KeyDecoder, LoneEscapeCountsOnlyOnceTheWaitHasPassed) {
    KeyDecoder d;
    std::vector<K> out;
    d.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.waiting());
    d.idle(out);
    EXPECT_EQ(out, std::vector<K>{K::Cancel});
    EXPECT_FALSE(d.waiting());

    // The start of a longer sequence that never ends is dropped, not taken for Escape.
    for (std::string start : {"\x1b[", "\x1bO", "\x1b[1;"}) {
        KeyDecoder p;
        std::vector<K> keys;
        p.feed(start, keys);
        EXPECT_TRUE(p.waiting()) << testing::PrintToString(start);
        p.idle(keys);
        EXPECT_TRUE(keys.empty()) << testing::PrintToString(start);
        p.feed("\r", keys);
        EXPECT_EQ(keys, std::vector<K>{K::Enter}) << testing::PrintToString(start);
    }

    KeyDecoder quiet;
    std::vector<K> none;
    quiet.feed("x", none);
    EXPECT_FALSE(quiet.waiting());
    quiet.idle(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tavik::term
