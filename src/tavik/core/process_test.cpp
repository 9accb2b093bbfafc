/*
 * Checks the process helpers against real processes: the test looks itself up, then forks children
 * that exit or wait for a signal, and compares what the helpers say with what waitpid reports. A
 * separate table runs language tags through normalize_lang, where each must come out as zh or en.
 */
#include "tavik/core/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "tavik/core/locale.hpp"

namespace tavik::core {
namespace {

TEST(Process, AliveIsExact) {
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_FALSE(is_process_alive(0));           // would address our process group
    EXPECT_FALSE(is_process_alive(4294967295u));  // -1 as pid_t: every process
    EXPECT_FALSE(is_process_alive(4194304u + 7));

    pid_t child = fork();
    if (child == 0) _exit(0);
    // A zombie is not alive; once reaped the pid names nothing.
    while (true) {
        // Nothing has reaped the child yet, so the loop ends only because a zombie counts as dead.
        if (!is_process_alive(static_cast<std::uint32_t>(child))) break;
        usleep(1000);
    }
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
}

TEST(Process, ImageListingAndTreeSignals) {
    auto mine = list_pids_by_image(current_exe_name());
    EXPECT_TRUE(std::ranges::find(mine, static_cast<std::uint32_t>(getpid())) != mine.end());
    EXPECT_TRUE(list_pids_by_image("no-such-image-name").empty());

    pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) pause();  // grandchild
        pause();
        _exit(0);
    }
    // Gives the child time to fork the grandchild before the tree is signalled.
    usleep(50000);
    EXPECT_TRUE(terminate_process_tree(static_cast<std::uint32_t>(child)));
    int status = 0;
    // Reaping frees the pid, so the kill below must find no process.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(kill_process_tree(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(kill_process_tree(0));
}

TEST(Locale, NormalizeLang) {
    struct Case { const char* tag; const char* want; };
    // A zh prefix is enough, as zhuang shows, and U+3000 and the no-break space are trimmed.
    for (auto [tag, want] : {Case{" ZH-cn ", "zh"}, {"zh-HK", "zh"}, {"Zh-Hant", "zh"}, {"cmn-Hans", "zh"},
                             {"yue-HK", "zh"}, {"zhuang", "zh"}, {"yu", "en"}, {"z", "en"}, {"ja-JP", "en"},
                             {"fr", "en"}, {"en-US", "en"}, {"", "en"}, {"   ", "en"},
                             {"\u3000zh\u00a0", "zh"}, {"\u017dh", "en"}})
        EXPECT_EQ(normalize_lang(tag), want) << '"' << tag << '"';
}

}  // namespace
}  // namespace tavik::core
