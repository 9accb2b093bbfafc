/*
 * Checks the logging pipeline end to end: events go through the TLOG macros, the installed filter
 * and the formatter, and the tests compare the text that comes out on the console and in the file.
 * The pipeline is process-wide state, so each test that installs one first declares a guard that
 * puts a plain one back. The last test only looks at how an environment variable decides the
 * colour.
 */
#include "tavik/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "tavik/error.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/test_support/string_sink.hpp"

namespace tavik::log {
namespace {

// Puts the process back on the plain pipeline the rest of the tests expect.
struct RestorePipeline {
    // Runs even when a test returns early. It installs a new pipeline with the same settings as
    // the built-in default instead of clearing the global pointer.
    ~RestorePipeline() { install({"tavik=info,kelm_pc_core=info", Console::Stderr, false, nullptr}); }
};

TEST(LogPipeline, OneFilterForConsoleAndFileAndNoColourInTheFile) {
    RestorePipeline restore;
    std::string file_text;
    auto writer = std::make_shared<QueuedWriter>(std::make_unique<test_support::StringSink>(&file_text));
    install({"tavik=debug,kelm_pc_core=warn", Console::Stdout, true, writer});

    testing::internal::CaptureStdout();
    TLOG_DEBUG("tavik::server", "Bound to port", {"port", 3000}, {"host", std::string("127.0.0.1")});
    TLOG_TRACE("tavik::server", "hidden");
    TLOG_INFO("kelm_pc_core::pyapp", "hidden too");
    TLOG_ERROR("elsewhere", "not ours");
    // Each context call wraps the error from outside, so "parse manifest.json" ends up outermost
    // and the system error is the root.
    const Error chained =
        Error("No such file or directory (os error 2)").context("read /x/manifest.json").context("parse manifest.json");
    TLOG_WARN("tavik::update", "failed", {"error", chained});
    TLOG_ERROR("tavik::server", "whole chain", Field::with_causes("error", chained));
    // With a queued writer, emit only pushes lines, so both texts are read after the shutdown.
    writer->shutdown();  // the console's lines are written by the writer's thread as well
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_THAT(console, ::testing::HasSubstr("\x1b["));
    EXPECT_THAT(file_text, ::testing::Not(::testing::HasSubstr("\x1b[")));
    // Three of the six events pass: DEBUG and the last two for tavik. TRACE is below debug, INFO
    // is below kelm_pc_core's warn, and "elsewhere" matches no directive.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3);
    EXPECT_EQ(std::count(file_text.begin(), file_text.end(), '\n'), 3);
    EXPECT_THAT(file_text, ::testing::HasSubstr("DEBUG tavik::server: Bound to port port=3000 host=127.0.0.1\n"));
    // An error shows its outermost text unless the event asks for the whole chain.
    EXPECT_THAT(file_text, ::testing::HasSubstr(" WARN tavik::update: failed error=parse manifest.json\n"));
    EXPECT_THAT(file_text, ::testing::HasSubstr(" ERROR tavik::server: whole chain error=parse manifest.json: "
                                                "read /x/manifest.json: No such file or directory (os error 2)\n"));
}

TEST(LogPipeline, FilteredOutEventsDoNotBuildTheirFields) {
    RestorePipeline restore;
    install({"tavik=info", Console::None, false, nullptr});
    int built = 0;
    auto value = [&] {
        ++built;
        return 1;
    };
    // The macro places the fields inside the branch behind the filter check, so value() does not
    // run here. The INFO event below builds its field even though it has no output to go to.
    TLOG_DEBUG("tavik::x", "skipped", {"v", value()});
    TLOG_INFO("tavik::x", "shown", {"v", value()});
    EXPECT_EQ(built, 1);
}

TEST(LogPipeline, ColourFollowsNoColor) {
    struct Case {
        const char* value;  // nullptr: unset
        bool colour;
    } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(colour_from_env(), c.colour) << (c.value ? c.value : "(unset)");
    }
    unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace tavik::log
