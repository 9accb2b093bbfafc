#include "tavik/seed/model_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavik::seed {
namespace {

using namespace std::chrono_literals;
using Clock = ModelListCache::Clock;

ModelListCache::ModelPage page_named(std::string model) {
    ModelListCache::ModelPage page;
    page.content.push_back({.model = std::move(model), .name = "N"});
    return page;
}

// A cache on a clock the test moves by hand.
struct ManualClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    ModelListCache cache{[this] { return now; }};
};

TEST(ModelListCache, FreshForSixtyWholeSeconds) {
    struct Case {
        Clock::duration age;
        bool served;
    };
    const Case cases[] = {
        {0s, true},   {59s, true},  {59999ms, true},
        {60s, false}, {61s, false}, {-5s, true},  // a clock read that runs behind the store counts as no age
    };
    for (const auto& c : cases) {
        ManualClock t;
        t.cache.store("k", page_named("m"));
        t.now += c.age;
        auto hit = t.cache.lookup("k");
        EXPECT_EQ(hit.has_value(), c.served) << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count();
        if (hit) {
            EXPECT_EQ(hit->content.at(0).model, "m");
        }
        EXPECT_FALSE(t.cache.lookup("other"));
    }
}

TEST(ModelListCache, StoringDropsWhatHasGoneStaleAndKeepsTheRest) {
    ManualClock t;
    t.cache.store("old", page_named("a"));
    t.now += 30s;
    t.cache.store("middle", page_named("b"));
    t.now += 30s;  // "old" is 60 s old now, "middle" 30 s
    t.cache.store("new", page_named("c"));
    EXPECT_EQ(t.cache.size(), 2u);
    EXPECT_FALSE(t.cache.lookup("old"));
    EXPECT_TRUE(t.cache.lookup("middle"));

    // A key stored again starts its minute over.
    t.now += 45s;
    t.cache.store("middle", page_named("b2"));
    t.now += 45s;
    ASSERT_TRUE(t.cache.lookup("middle"));
    EXPECT_EQ(t.cache.lookup("middle")->content.at(0).model, "b2");
    EXPECT_FALSE(t.cache.lookup("new"));

    t.cache.clear();
    EXPECT_EQ(t.cache.size(), 0u);
}

TEST(ModelListCache, DistinctQueriesStayWithinTheBoundOldestDroppedFirst) {
    constexpr std::size_t kMax = ModelListCache::kMaxEntries;
    constexpr int kQueries = 10'000;
    ManualClock t;
    std::size_t largest = 0;
    for (int i = 0; i < kQueries; ++i) {
        if (i == 1000) t.cache.store("q100", page_named("again"));  // stored again: its place is new
        t.cache.store("q" + std::to_string(i), page_named("m" + std::to_string(i)));
        largest = std::max(largest, t.cache.size());
        t.now += 1ms;  // every page still within its minute
    }
    EXPECT_EQ(largest, kMax);
    EXPECT_EQ(t.cache.size(), kMax);

    // The newest kMax stores are served, each with its own page; anything older is gone.
    const int first_kept = kQueries - static_cast<int>(kMax);
    for (int i : {kQueries - 1, first_kept}) {
        auto hit = t.cache.lookup("q" + std::to_string(i));
        ASSERT_TRUE(hit) << i;
        EXPECT_EQ(hit->content.at(0).model, "m" + std::to_string(i));
    }
    for (int i : {first_kept - 1, 100, 0}) EXPECT_FALSE(t.cache.lookup("q" + std::to_string(i))) << i;

    // Refreshing the oldest entry moves it behind the others: the next new key evicts its neighbour.
    const std::string oldest = "q" + std::to_string(first_kept);
    t.cache.store(oldest, page_named("refreshed"));
    t.cache.store("new", page_named("n"));
    EXPECT_EQ(t.cache.size(), kMax);
    ASSERT_TRUE(t.cache.lookup(oldest));
    EXPECT_EQ(t.cache.lookup(oldest)->content.at(0).model, "refreshed");
    EXPECT_FALSE(t.cache.lookup("q" + std::to_string(first_kept + 1)));

    // A minute on, nothing is served, and the next store leaves only itself.
    t.now += 60s;
    EXPECT_FALSE(t.cache.lookup("new"));
    EXPECT_FALSE(t.cache.lookup("q" + std::to_string(kQueries - 1)));
    t.cache.store("last", page_named("l"));
    EXPECT_EQ(t.cache.size(), 1u);
    EXPECT_TRUE(t.cache.lookup("last"));
}

}  // namespace
}  // namespace tavik::seed
