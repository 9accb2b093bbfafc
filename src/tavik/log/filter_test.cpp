#include "tavik/log/filter.hpp"

#include <gtest/gtest.h>

namespace tavik::log {
namespace {

struct Case {
    const char* directive;
    Level level;
    const char* target;
    bool shown;
};

TEST(LogFilter, DirectivesDecideByLongestTargetPrefix) {
    const Case cases[] = {
        // The program's own form covers its module targets and the core library.
        {"tavik=info,kelm_pc_core=info", Level::Info, "tavik::server", true},
        {"tavik=info,kelm_pc_core=info", Level::Debug, "tavik::server", false},
        {"tavik=info,kelm_pc_core=info", Level::Warn, "kelm_pc_core::pyapp", true},
        {"tavik=info,kelm_pc_core=info", Level::Error, "hyper", false},
        {"tavik=info,kelm_pc_core=info", Level::Error, "seed-ws", false},
        // Prefix matching is on the text, as the directive names it.
        {"tavik=debug", Level::Debug, "tavik_extra", true},
        // The most specific item wins in both directions.
        {"tavik=info,tavik::server=trace", Level::Trace, "tavik::server::bind", true},
        {"tavik=info,tavik::server=trace", Level::Debug, "tavik::state", false},
        {"tavik=trace,tavik::update=off", Level::Error, "tavik::update", false},
        // A bare level is the default for everything; a bare target lets everything of it through.
        {"warn", Level::Warn, "anything", true},
        {"warn", Level::Info, "anything", false},
        {"warn,tavik=debug", Level::Debug, "tavik::x", true},
        {"seed-ws", Level::Trace, "seed-ws", true},
        {"seed-ws", Level::Error, "tavik", false},
        // Levels in any case; spaces around items are ignored.
        {" tavik = DEBUG ", Level::Debug, "tavik::x", true},
        // Lenient: unreadable items are skipped, the rest holds.
        {"tavik=verbose,kelm_pc_core=debug", Level::Error, "tavik::x", false},
        {"tavik=verbose,kelm_pc_core=debug", Level::Debug, "kelm_pc_core", true},
        {"tavik[span]=debug,,=info", Level::Error, "tavik", true},
        // Nothing usable (also an empty directive): errors only.
        {"", Level::Error, "tavik::server", true},
        {"", Level::Warn, "tavik::server", false},
        {"bogus=loud", Level::Error, "x", true},
        // A later item for the same target replaces the earlier one.
        {"tavik=trace,tavik=error", Level::Warn, "tavik", false},
    };
    for (const auto& c : cases) {
        Filter f = Filter::parse(c.directive);
        EXPECT_EQ(f.enabled(c.level, c.target), c.shown)
            << "directive '" << c.directive << "' level " << level_name(c.level) << " target " << c.target;
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseItem) {
    EXPECT_EQ(Filter::parse("tavik=info,kelm_pc_core=debug").max_level(), 4);
    EXPECT_EQ(Filter::parse("off").max_level(), 0);
    EXPECT_FALSE(Filter::parse("off").enabled(Level::Error, "tavik"));
}

}  // namespace
}  // namespace tavik::log
