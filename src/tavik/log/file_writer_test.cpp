/*
 * Exercises the daily log file and the queued writer with real temporary folders and in-memory
 * sinks: naming, rollover, the number of files kept, drops on a full queue, and line order. The
 * full-queue tests use a sink that blocks in its first write, so the test knows exactly which
 * lines sit in the queue. The queue tests declare their output strings before the writer that
 * fills them, and read them only after shutdown, when the writer thread has stopped. The last test
 * joins both halves, pushing through a guarded writer into a real file.
 */
#include "tavik/log/file_writer.hpp"
#include "tavik/test_support/string_sink.hpp"
#include "tavik/test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace tavik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using test_support::slurp;
using test_support::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

TEST(DailyFile, NameIsTheUtcDate) {
    // One minute before midnight UTC. A name built from local time would fail one of the two
    // checks wherever the offset is not zero.
    auto t = sys_days{year{2025} / 3 / 7} + hours{23} + minutes{59};
    EXPECT_EQ(DailyFile::file_name("tavik", t), "tavik.2025-03-07.log");
    EXPECT_EQ(DailyFile::file_name("tavik", t + minutes{1}), "tavik.2025-03-08.log");
}

TEST(DailyFile, OpensOwnerOnlyAppendsAndRollsOverAtUtcMidnight) {
    TempDir dir;
    auto today = DailyFile::file_name("tavik", system_clock::now());
    // The file exists beforehand with the process's default mode, so the checks show that opening
    // appends instead of truncating, and that a file already there ends up owner-only too.
    std::ofstream(dir.path / today) << "earlier run\n";
    auto f = DailyFile::open(dir.path);
    ASSERT_TRUE(f.has_value()) << f.error().chain_text();
    (*f)->write("line one\n");
    EXPECT_EQ(slurp(dir.path / today), "earlier run\nline one\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / today).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // `write_at` takes the time as an argument, so the day change needs no waiting; the write
    // itself must switch files, and `current_path` must follow.
    auto tomorrow = system_clock::now() + days{1};
    (*f)->write_at("next day\n", tomorrow);
    EXPECT_EQ(slurp(dir.path / DailyFile::file_name("tavik", tomorrow)), "next day\n");
    EXPECT_EQ((*f)->current_path().filename(), DailyFile::file_name("tavik", tomorrow));
}

TEST(DailyFile, KeepsSevenTogetherWithTheOpenedFileAndLeavesOtherNamesAlone) {
    TempDir dir;
    // Nine older days, created oldest first.
    for (int d = 1; d <= 9; ++d) touch(dir.path / fmt::format("tavik.2020-01-0{}.log", d));
    touch(dir.path / "other.log");
    touch(dir.path / "tavik.notes.log");
    // Today's file counts towards the seven: with it there would be ten dated files, so days 1 to
    // 3 go and days 4 to 9 stay beside it.
    auto f = DailyFile::open(dir.path);
    ASSERT_TRUE(f.has_value());
    int dated = 0;
    for (auto& e : fs::directory_iterator(dir.path)) {
        std::string n = e.path().filename().string();
        // The "2" begins the year, which keeps tavik.notes.log out of the count.
        if (n.starts_with("tavik.2")) ++dated;
    }
    EXPECT_EQ(dated, 7);
    for (int d = 1; d <= 3; ++d) EXPECT_FALSE(fs::exists(dir.path / fmt::format("tavik.2020-01-0{}.log", d)));
    for (int d = 4; d <= 9; ++d) EXPECT_TRUE(fs::exists(dir.path / fmt::format("tavik.2020-01-0{}.log", d)));
    EXPECT_TRUE(fs::exists(dir.path / "other.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tavik.notes.log"));
}

TEST(DailyFile, FailsWhenTheFolderIsNotOne) {
    TempDir dir;
    touch(dir.path / "logs");
    // A regular file stands where the folder should be, so no log file can be opened inside it,
    // and the system's error must reach the message.
    auto f = DailyFile::open(dir.path / "logs");
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message().find("os error"), std::string::npos);
}

// A sink that holds its first write until released, like a disk that stopped answering.
class StalledSink : public LineSink {
public:
    std::promise<void> entered;
    std::shared_future<void> release;
    std::string* out;
    bool first = true;
    StalledSink(std::shared_future<void> r, std::string* o) : release(std::move(r)), out(o) {}
    void write(std::string_view data) override {
        // Only the writer thread calls `write`, so `first` needs no lock. It also limits
        // `set_value` to one call; a second would throw.
        if (first) {
            first = false;
            entered.set_value();
            release.wait();
        }
        out->append(data);
    }
};

TEST(QueuedWriter, DropsNewLinesWhenFullWithoutBlockingAndFlushesOnShutdown) {
    std::promise<void> release;
    std::string written;
    auto sink = std::make_unique<StalledSink>(release.get_future().share(), &written);
    // The future has to be taken before the sink is moved into the writer below.
    auto entered = sink->entered.get_future();
    QueuedWriter w(std::move(sink), 3);
    ASSERT_TRUE(w.push("a\n"));
    // With "a" taken out, all three places are free: b, c and d fill them and e finds none.
    // Without this wait "a" could still hold a place and d would be refused.
    entered.wait();  // the writer thread now holds "a" and is stuck in the sink
    EXPECT_TRUE(w.push("b\n"));
    EXPECT_TRUE(w.push("c\n"));
    EXPECT_TRUE(w.push("d\n"));
    EXPECT_FALSE(w.push("e\n"));  // full: the new line is dropped, the call returns at once
    EXPECT_EQ(w.dropped(), 1u);
    // Shutdown waits for the writer thread, which is still blocked in the sink; calling it before
    // the release would hang the test.
    release.set_value();
    w.shutdown();
    EXPECT_EQ(written, "a\nb\nc\nd\n");
    EXPECT_FALSE(w.push("late\n"));
}

// The lines of every thread, in the file and on the console, come out in the order that thread
// logged them; the console gets the styled form where there is one.
TEST(QueuedWriter, ConsoleAndFileKeepEachThreadsOrder) {
    std::string file, console;
    QueuedWriter w(std::make_unique<test_support::StringSink>(&file));
    w.attach_console(std::make_unique<test_support::StringSink>(&console));
    // 8000 lines plus one stay below the default capacity of 128,000, so no push may fail even if
    // the writer thread falls far behind.
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&w, t] {
            for (int i = 0; i < kLines; ++i)
                ASSERT_TRUE(w.push_both(fmt::format("{} {}\n", t, i), i % 2 ? fmt::format("*{} {}\n", t, i) : ""));
        });
    // Joining first puts "file only" behind the threads' lines in the queue; the reading loop
    // below uses it as the end mark of the file.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(w.push("file only\n"));
    w.shutdown();

    for (const std::string* text : {&file, &console}) {
        SCOPED_TRACE(text == &file ? "file" : "console");
        // `next[t]` is the line number due from thread t, so a lost, doubled or swapped line shows
        // as a mismatch.
        std::vector<int> next(kThreads, 0);
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line) && line != "file only") {
            const bool styled = line.starts_with('*');
            int t = -1, i = -1;
            // `styled` adds one to the pointer when true, so "*2 7" is read from the "2".
            ASSERT_EQ(std::sscanf(line.c_str() + styled, "%d %d", &t, &i), 2) << line;
            ASSERT_EQ(i, next[t]) << "thread " << t;
            EXPECT_EQ(styled, text == &console && i % 2 == 1) << line;
            ++next[t];
        }
        // Catches lines missing at a thread's end, where no later number would reveal the gap.
        EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    }
    EXPECT_TRUE(file.ends_with("file only\n"));
    EXPECT_EQ(console.find("file only"), std::string::npos);
}

// A line for both outputs takes one place in the queue, and a full queue drops it from both.
TEST(QueuedWriter, AFullQueueDropsTheNewLineFromBothOutputs) {
    std::promise<void> release;
    std::string file, console;
    auto sink = std::make_unique<StalledSink>(release.get_future().share(), &file);
    auto entered = sink->entered.get_future();
    // With two places, b and c fit although they make four output lines; if each output took its
    // own place, c would already be refused.
    QueuedWriter w(std::move(sink), 2);
    w.attach_console(std::make_unique<test_support::StringSink>(&console));
    ASSERT_TRUE(w.push_both("a\n"));
    entered.wait();
    EXPECT_TRUE(w.push_both("b\n"));
    EXPECT_TRUE(w.push_both("c\n", "C\n"));
    EXPECT_FALSE(w.push_both("d\n"));
    EXPECT_EQ(w.dropped(), 1u);
    release.set_value();
    w.shutdown();
    EXPECT_EQ(file, "a\nb\nc\n");
    // Only c was given a styled form; a and b fall back to the plain line.
    EXPECT_EQ(console, "a\nb\nC\n");
}

TEST(WriterGuard, ReleaseWritesOutTheQueue) {
    TempDir dir;
    auto f = DailyFile::open(dir.path);
    ASSERT_TRUE(f.has_value());
    // Copied now, because the file moves into the writer on the next line.
    fs::path path = (*f)->current_path();
    auto w = std::make_shared<QueuedWriter>(std::move(*f));
    {
        // The guard's destructor shuts the writer down, so the file is complete at the closing
        // brace although `w` still keeps the writer object alive.
        WriterGuard guard(w);
        for (int i = 0; i < 1000; ++i) w->push(fmt::format("line {}\n", i));
    }
    std::string text = slurp(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
    EXPECT_TRUE(text.ends_with("line 999\n"));
}

}  // namespace
}  // namespace tavik::log
