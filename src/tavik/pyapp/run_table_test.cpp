/*
 * Checks that the table keeps a run and its token in step through registering, replacing and
 * removing, one by one or all at once. Runs are compared by handle alone, so no real run is
 * started.
 */
#include "tavik/pyapp/run_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavik::pyapp {
namespace {

// The table only stores and hands out run handles, so a handle with a distinct address will do.
std::shared_ptr<PyAppRun> fake_run() {
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares the int's ownership but stores its address as a PyAppRun
    // pointer. The last release frees an int, so the type may stay incomplete; the pointer must
    // not be dereferenced.
    return std::shared_ptr<PyAppRun>(owner, reinterpret_cast<PyAppRun*>(owner.get()));
}

TEST(RunTable, RegisterReplaceTokenRemove) {
    RunTable table;
    auto first = fake_run(), second = fake_run();
    table.register_run("r1", "tok-old", first);
    table.register_run("r1", "secret-token", second);
    EXPECT_EQ(table.get_run("r1"), second);

    struct Case {
        const char* run_id;
        const char* token;
        bool ok;
    };
    // After the replacement the old token fails, as do a prefix, a longer text and another id.
    const Case cases[] = {
        {"r1", "secret-token", true},   {"r1", "tok-old", false}, {"r1", "secret", false},
        {"r1", "secret-token!", false}, {"r1", "", false},        {"r2", "secret-token", false},
    };
    for (const auto& k : cases) EXPECT_EQ(table.check_run_token(k.run_id, k.token), k.ok) << k.run_id << " " << k.token;

    EXPECT_EQ(table.remove_run("never"), nullptr);
    EXPECT_EQ(table.get_run("r1"), second);
    EXPECT_EQ(table.remove_run("r1"), second);
    EXPECT_EQ(table.get_run("r1"), nullptr);
    EXPECT_FALSE(table.check_run_token("r1", "secret-token"));
}

TEST(RunTable, RemoveAllTakesEveryRunAndToken) {
    RunTable table;
    auto a = fake_run(), b = fake_run();
    table.register_run("a", "tok-a", a);
    table.register_run("b", "tok-b", b);
    std::vector<std::shared_ptr<PyAppRun>> removed = table.remove_all_runs();
    ASSERT_EQ(removed.size(), 2u);
    // The map is unordered, so the test looks for each handle instead of expecting an order.
    EXPECT_NE(std::find(removed.begin(), removed.end(), a), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), b), removed.end());
    EXPECT_EQ(table.get_run("a"), nullptr);
    EXPECT_FALSE(table.check_run_token("b", "tok-b"));
    EXPECT_TRUE(table.remove_all_runs().empty());
}

}  // namespace
}  // namespace tavik::pyapp
