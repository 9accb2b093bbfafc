#include "tavik/seed/model_cache.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavik::seed
