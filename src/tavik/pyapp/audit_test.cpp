/*
 * Runs the audit log against real files in a private home and reads them back, comparing whole
 * lines. Fixed clocks replace the system clock, so file names are known beforehand and a UTC
 * midnight can be crossed at will. The tests cover the exact JSON and file mode, eight threads
 * appending to one file, script ids that must be refused, and the texts of the kinds.
 */
#include "tavik/pyapp/audit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::vector<std::string> file_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(test_support::slurp(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// 2025-01-02T23:59:59.5Z, a moment before a UTC midnight.
system_clock::time_point before_midnight() {
    return system_clock::time_point(std::chrono::milliseconds(1735862399500));
}

class AuditTest : public ::testing::Test {
protected:
    fs::path audit() const { return home_.path() / ".tavik" / "pyapp" / "audit"; }
    test_support::PrivateHome home_;
};

TEST_F(AuditTest, OneLinePerRecordWithOnlyItsMembers) {
    AuditRecord r;
    r.timestamp = before_midnight();
    r.run_id = "run-1";
    r.script_id = "app-1";
    r.kind = AuditKind::RunFailed;
    r.error = "e";
    r.action = nullptr;  // null counts as absent
    // Takes the coroutine path; the second record below uses the blocking call, so both entry
    // points are exercised.
    ASSERT_TRUE(test_support::run_task(append_audit_record(r, before_midnight)));
    const fs::path file = audit() / "app-1" / "2025-01-02.jsonl";
    EXPECT_EQ(file_lines(file),
              (std::vector<std::string>{R"({"timestamp":"2025-01-02T23:59:59.500Z","runId":"run-1","scriptId":"app-1",)"
                                        R"("kind":"run_failed","error":"e"})"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next moment is the next UTC day: a second file.
    AuditRecord approve = r;
    approve.kind = AuditKind::ApproveStandalone;
    approve.error.reset();
    // Given as verb, level, x but expected as level, verb, x: the object's keys come out sorted.
    approve.action = json::Value::object({{"verb", "fs.write"}, {"level", "WARN"}, {"x", 1}});
    approve.description = "d";
    // One second on is 2025-01-03T00:00:00.5Z; the record keeps its old timestamp, which shows
    // that the clock alone names the file.
    auto next_day = [] { return before_midnight() + std::chrono::seconds(1); };
    ASSERT_TRUE(append_audit_record_now(approve, next_day));
    EXPECT_EQ(
        file_lines(audit() / "app-1" / "2025-01-03.jsonl"),
        (std::vector<std::string>{R"({"timestamp":"2025-01-02T23:59:59.500Z","runId":"run-1","scriptId":"app-1",)"
                                  R"("kind":"approve_standalone","action":{"level":"WARN","verb":"fs.write","x":1},)"
                                  R"("description":"d"})"}));
    EXPECT_EQ(file_lines(file).size(), 1u);
}

TEST_F(AuditTest, ConcurrentAppendsKeepWholeLines) {
    AuditRecord r;
    r.run_id = "run";
    r.script_id = "busy";
    r.kind = AuditKind::ApproveStandalone;
    r.description = std::string(3000, 'd');
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread changes only its own copy. The ids run-0 to run-7 are equally long, so
            // whole lines all have the same length.
            AuditRecord mine = r;
            mine.run_id = "run-" + std::to_string(t);
            for (int i = 0; i < 1000; ++i)
                if (!append_audit_record_now(mine, before_midnight)) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    auto lines = file_lines(audit() / "busy" / "2025-01-02.jsonl");
    ASSERT_EQ(lines.size(), 8000u);
    // Every line is one whole record: the same length, and each writer's 1000 are all there.
    std::map<std::string, int> per_run;
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), lines.front().size()) << l.substr(0, 200);
        // With no error set, description is the last member, so a whole line ends in its d's and
        // the closing quote and brace.
        ASSERT_TRUE(l.ends_with(std::string(100, 'd') + "\"}")) << l.substr(0, 200);
        // The id starts 9 characters after the match, past the 8 of the key and colon and the
        // opening quote. The 7 taken are, say, run-3 with its closing quote and comma, still one
        // key per writer.
        per_run[l.substr(l.find("\"runId\":") + 9, 7)]++;
    }
    EXPECT_EQ(per_run.size(), 8u);
    for (const auto& [run, n] : per_run) EXPECT_EQ(n, 1000) << run;
}

TEST_F(AuditTest, ScriptIdMustBeOneComponent) {
    for (const char* id : {"..", "a/b", "", "."}) {
        AuditRecord r;
        r.run_id = "run";
        r.script_id = id;
        EXPECT_FALSE(append_audit_record_now(r, before_midnight)) << id;
    }
    // Where ".." would have led: audit/../2025-01-02.jsonl is a file in pyapp itself.
    EXPECT_FALSE(fs::exists(home_.path() / ".tavik" / "pyapp" / "2025-01-02.jsonl"));
    EXPECT_TRUE(!fs::exists(audit()) || fs::is_empty(audit()));
}

TEST(AuditKind, ExactTexts) {
    EXPECT_EQ(parse_audit_kind("run_failed"), AuditKind::RunFailed);
    EXPECT_EQ(parse_audit_kind("approve_standalone"), AuditKind::ApproveStandalone);
    EXPECT_EQ(parse_audit_kind("RUN_FAILED"), std::nullopt);
    EXPECT_EQ(audit_kind_text(AuditKind::RunFinished), "run_finished");
}

}  // namespace
}  // namespace tavik::pyapp
