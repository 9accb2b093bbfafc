/*
 * Tests the built-in file, git and shell tools through execute, with real files, repositories and
 * child processes. A case goes through call_ok where a result is due, even one that reports a
 * failure, and through call_tool where an error is expected. Some tests change the environment of
 * the test process to see what a child inherits and undo that afterwards, so they must not run
 * beside other tests in the same process. The time-out test reads /proc and therefore needs Linux.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tavik/json/value.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"
#include "tavik/text/uuid.hpp"
#include "tavik/tools/builtin.hpp"
#include "tavik/tools/file_tool.hpp"
#include "tavik/tools/git_tool.hpp"
#include "tavik/tools/shell_tool.hpp"

namespace tavik::tools {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test_support::TempDir;

// Blocks until the tool's coroutine has finished and hands back its outcome, error included.
Result<Value> call_tool(const registry::Tool& tool, Value args) {
    return test_support::run_task(tool.execute(std::move(args)));
}

// A result with "success": false passes here; an error fails the test. EXPECT does not stop the
// test, so the caller then goes on with a null value. args is copied into the call because the
// failure message still prints it.
Value call_ok(const registry::Tool& tool, Value args) {
    auto r = call_tool(tool, args);
    EXPECT_TRUE(r) << args.dump() << ": " << (r ? "" : r.error().chain_text());
    return r ? *r : Value();
}

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// Binary mode keeps the bytes as given.
void put_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// ---- registration and definitions ----

TEST(BuiltinTools, RegistryHoldsTheGoldenDefinitions) {
    // The source tree's copy, found from this file's path (relative to the build directory when the
    // compiler was given a relative one) or from the working directory.
    fs::path golden;
    // Climbs from each starting point towards the root and stops at the first match; once the file
    // is found, the second starting point is not searched.
    for (fs::path base : {fs::absolute(fs::path(__FILE__)).parent_path(), fs::current_path()}) {
        for (; !base.empty() && golden.empty(); base = base.parent_path()) {
            if (fs::exists(base / "tests/e2e/golden/builtin_tools.json"))
                golden = base / "tests/e2e/golden/builtin_tools.json";
            // The root is its own parent, so without this stop a search that finds nothing would
            // never end.
            if (base == base.parent_path()) break;
        }
    }
    ASSERT_FALSE(golden.empty()) << "tests/e2e/golden/builtin_tools.json not found";
    auto want = json::parse_value(test_support::slurp(golden));
    ASSERT_TRUE(want) << golden;

    registry::ToolRegistry reg;
    register_builtin_tools(reg);
    register_builtin_tools(reg);  // a second registration replaces, it does not add
    ASSERT_EQ(reg.size(), 3u);
    Value got = Value::array();
    // The arrays are compared element by element, so the golden file has to list the tools in this
    // order.
    for (const char* name : {"file_tool", "git", "shell"}) {
        const registry::Tool* t = reg.find(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->definition(), t->definition()) << name;
        const auto def = t->definition();
        got.push_back({{"name", def.name}, {"description", def.description}, {"parameters", def.parameters}});
    }
    EXPECT_EQ(got, *want);
}

// ---- file tool ----

TEST(FileTool, ReadAndWrite) {
    TempDir dir;
    FileTool tool;
    const std::string text_path = (dir.path / "notes.txt").string();
    put_file(text_path, "héllo\nwörld");
    EXPECT_EQ(call_ok(tool, {{"action", "read"}, {"path", text_path}}),
              (Value{{"path", text_path}, {"content", "héllo\nwörld"}, {"success", true}}));

    // The byte 0xFF cannot occur in UTF-8. Reading such a file is an error, unlike child output,
    // where the shell and git tools replace bad bytes.
    const std::string bad = (dir.path / "bad.bin").string();
    put_file(bad, "ok\xff");
    EXPECT_FALSE(call_tool(tool, {{"action", "read"}, {"path", bad}}));
    EXPECT_FALSE(call_tool(tool, {{"action", "read"}, {"path", dir.path.string()}}));  // a directory

    // A write without content is accepted and creates an empty file.
    const std::string fresh = (dir.path / "empty.txt").string();
    EXPECT_EQ(call_ok(tool, {{"action", "write"}, {"path", fresh}}),
              (Value{{"path", fresh}, {"bytes_written", 0}, {"success", true}}));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0u);
    // One character but two bytes in UTF-8: the count is in bytes. The file held a longer text
    // before, so leftovers would show in the next check.
    EXPECT_EQ(call_ok(tool, {{"action", "write"}, {"path", text_path}, {"content", "ü"}})["bytes_written"], 2);
    EXPECT_EQ(test_support::slurp(text_path), "ü");  // truncated, then written

    // Two levels are missing, so a tool that created parent directories would leave "no" behind.
    const fs::path missing = dir.path / "no" / "such";
    auto into_missing = call_tool(tool,
                                  {{"action", "write"}, {"path", (missing / "f.txt").string()}, {"content", "x"}});
    ASSERT_FALSE(into_missing);
    EXPECT_NE(into_missing.error().message().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "no"));
}

TEST(FileTool, ListAndSearchStayOnOneLevel) {
    TempDir dir;
    FileTool tool;
    // The tree is laid out to expose a search that is too generous: LOG.txt matches only if case
    // is ignored, inner.log only if subdirectories are entered, and linked only if the link's
    // target name is looked at.
    const fs::path d = dir.path / "d";
    fs::create_directories(d / "logs");
    put_file(d / "app.log", "a");
    put_file(d / "LOG.txt", "b");
    put_file(d / "logs" / "inner.log", "c");
    fs::create_directory_symlink(d / "logs", d / "linked");

    Value listed = call_ok(tool, {{"action", "list"}, {"path", d.string()}});
    // app.log, LOG.txt, logs and linked; inner.log lies one level down and is not counted.
    EXPECT_EQ(listed["count"], 4);
    EXPECT_EQ(listed["success"], true);
    std::set<std::string> seen;
    for (const auto& e : listed["entries"]) {
        const std::string name = e["name"];
        seen.insert(name);
        EXPECT_EQ(e["path"], (d / name).string());
        EXPECT_EQ(e["is_dir"], name == "logs" || name == "linked") << name;  // links followed
    }
    EXPECT_EQ(seen, (std::set<std::string>{"app.log", "LOG.txt", "logs", "linked"}));

    Value found = call_ok(tool, {{"action", "search"}, {"path", d.string()}, {"pattern", "log"}});
    std::vector<std::string> results = found["results"];
    // The order in which a directory is read is not specified, so the results are sorted before
    // they are compared.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{(d / "app.log").string(), (d / "logs").string()}));
    EXPECT_EQ(found["count"], 2);
    EXPECT_EQ(found["pattern"], "log");

    const std::string missing = (dir.path / "missing").string();
    // Searching a missing directory is a result with no hits, while listing the same path, further
    // down, is an error.
    EXPECT_EQ(
        call_ok(tool, {{"action", "search"}, {"path", missing}, {"pattern", "x"}}),
        (Value{{"path", missing}, {"pattern", "x"}, {"results", Value::array()}, {"count", 0}, {"success", true}}));

    fs::create_directory(dir.path / "empty");
    EXPECT_EQ(call_ok(tool, {{"action", "list"}, {"path", (dir.path / "empty").string()}})["entries"], Value::array());
    EXPECT_FALSE(call_tool(tool, {{"action", "list"}, {"path", (d / "app.log").string()}}));  // a file
    EXPECT_FALSE(call_tool(tool, {{"action", "list"}, {"path", missing}}));
}

TEST(FileTool, UnknownActionsAreResults) {
    FileTool tool;
    struct Case {
        Value args;
        const char* error;
    } cases[] = {
        {{{"action", "Read"}, {"path", "/etc/hostname"}}, "Unknown action: Read"},
        {Value::object(), "Unknown action: "},
        {Value(5), "Unknown action: "},  // not an object: no members
        {{{"action", 7}}, "Unknown action: "},
    };
    // The whole object is compared: an unknown action gives an error member and no "success" at
    // all. "Read" shows that the case of the name counts.
    for (const auto& c : cases) EXPECT_EQ(call_ok(tool, c.args), (Value{{"error", c.error}})) << c.args.dump();
}

// ---- git tool ----

void git_in(const fs::path& repo, const std::string& args) {
    // The path stands in single quotes, so it must not contain one itself.
    const std::string cmd = "cd '" + repo.string() + "' && git " + args + " >/dev/null 2>&1";
    // ASSERT returns from this helper only, so the calling test carries on after a failed command.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct GitRepo {
    TempDir dir;
    GitRepo() {
        // Naming the branch keeps the user's init.defaultBranch out of the test. The name and mail
        // set below let commits work on a machine without a git identity.
        git_in(dir.path, "init -q -b main .");
        git_in(dir.path, "config user.email t@example.invalid");
        git_in(dir.path, "config user.name T");
    }
};

TEST(GitTool, ArgumentListsPerAction) {
    // The 5 has to drop out while its neighbours keep their order.
    const Value args = {"a.txt", 5, "b.txt"};
    using V = std::vector<std::string>;
    // The table separates three forms of args for add: absent or not an array gives ".", an array
    // of strings gives its elements, and an empty array gives nothing. status and push are handed
    // arguments that they have to leave out.
    struct Case {
        const char* action;
        Value args;
        std::optional<V> want;
    } cases[] = {
        {"status", args, V{"status", "--porcelain"}},
        {"log", Value(), V{"log", "--oneline", "-n", "20"}},
        {"add", Value(), V{"add", "."}},
        {"add", Value("a.txt"), V{"add", "."}},  // not an array
        {"add", args, V{"add", "a.txt", "b.txt"}},
        {"add", Value::array(), V{"add"}},
        {"commit", Value(), V{"commit"}},
        {"commit", Value{"-m", "x"}, V{"commit", "-m", "x"}},
        {"push", args, V{"push"}},
        {"branch", Value(), V{"branch"}},
        {"rebase", args, std::nullopt},
        {"Status", Value(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(git_arguments(c.action, c.args), c.want) << c.action << " " << c.args.dump();
}

TEST(GitTool, RunsInTheRepository) {
    GitRepo repo;
    GitTool tool;
    const fs::path& r = repo.dir.path;
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) put_file(r / f, f);
    // There is no file named 5, so git would exit with an error if the number were passed on as a
    // path.
    Value added = call_ok(tool, {{"action", "add"}, {"repo_path", r.string()}, {"args", {"a.txt", 5, "b.txt"}}});
    EXPECT_EQ(added, (Value{{"action", "add"},
                            {"repo_path", r.string()},
                            {"exit_code", 0},
                            {"stdout", ""},
                            {"stderr", ""},
                            {"success", true}}));
    // The -x must not reach git. The output shows a.txt and b.txt as added and c.txt as untracked,
    // so the add above took just the files it was given.
    Value status = call_ok(tool, {{"action", "status"}, {"repo_path", r.string()}, {"args", {"-x"}}});
    EXPECT_EQ(status["stdout"], "A  a.txt\nA  b.txt\n?? c.txt\n");

    git_in(r, "commit -q -m first");
    // Together with the first commit this makes 22, more than the 20 that the log action asks for.
    // The count of lines below therefore shows the limit at work and not the end of the history.
    for (int i = 0; i < 21; ++i) git_in(r, "commit -q --allow-empty -m more");
    Value log = call_ok(tool, {{"action", "log"}, {"repo_path", r.string()}});
    const std::string out = log["stdout"];
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);

    // git does start here and exits with an error of its own, so this is a result; the directory
    // that does not exist, at the end of the test, is an error.
    TempDir outside;
    Value not_repo = call_ok(tool, {{"action", "status"}, {"repo_path", outside.path.string()}});
    EXPECT_NE(not_repo["exit_code"], 0);
    EXPECT_EQ(not_repo["success"], false);
    EXPECT_NE(not_repo["stderr"].get<std::string>().find("not a git repository"), std::string::npos);

    // No message: git is refused at once instead of waiting for an editor, whichever one the
    // user has set ("false" would fail as a broken editor, not as an empty message).
    for (const char* var : {"GIT_EDITOR", "VISUAL", "EDITOR"}) ::setenv(var, "false", 1);
    // --allow-empty takes away git's other ground for refusing, that nothing is staged, so the
    // missing message is all that is left.
    Value no_message = call_ok(tool, {{"action", "commit"}, {"repo_path", r.string()}, {"args", {"--allow-empty"}}});
    for (const char* var : {"GIT_EDITOR", "VISUAL", "EDITOR"}) ::unsetenv(var);
    EXPECT_EQ(no_message["success"], false);
    EXPECT_NE(no_message["stderr"].get<std::string>().find("empty commit message"), std::string::npos)
        << no_message.dump();

    EXPECT_FALSE(call_tool(tool, {{"action", "status"}}));  // no repo_path: no working directory
    EXPECT_FALSE(call_tool(tool, {{"action", "status"}, {"repo_path", (outside.path / "gone").string()}}));
}

// A `git` of our own first on PATH shows what the child is given.
TEST(GitTool, ChildHasNoTerminalPromptNoSecretAndNoInput) {
    TempDir dir;
    const fs::path bin = dir.path / "bin";
    fs::create_directory(bin);
    const fs::path seen = dir.path / "seen";
    put_file(bin / "git",
             "#!/bin/sh\n{ echo \"args=$*\"; echo \"prompt=$GIT_TERMINAL_PROMPT\"; "
             "echo \"editor=$GIT_EDITOR\"; "
             "echo \"seed=${SEED_TOKEN-unset}\"; echo \"run=${TAVIK_RUN_TOKEN-unset}\"; "
             "echo \"stdin=$(cat)\"; } > '" +
                 seen.string() + "'\n");
    // Without the execute bit the search along PATH would pass this file over and could find the
    // real git.
    fs::permissions(bin / "git", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned. The
    // value is put back below, as later tests need the real git and the usual tools.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("SEED_TOKEN", "secret", 1);
    ::setenv("TAVIK_RUN_TOKEN", "secret", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
    ::setenv("GIT_EDITOR", "vi", 1);

    GitTool tool;
    // Has to come before the pull, while the record file does not exist yet; its absence then
    // proves that no child ran.
    Value rebase = call_ok(tool, {{"action", "rebase"}, {"repo_path", dir.path.string()}});
    EXPECT_EQ(rebase, (Value{{"error", "Unknown git action: rebase"}, {"success", false}}));
    EXPECT_FALSE(fs::exists(seen));  // nothing was started

    Value pulled = call_ok(tool, {{"action", "pull"}, {"repo_path", dir.path.string()}});
    EXPECT_EQ(pulled["exit_code"], 0);

    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("SEED_TOKEN");
    ::unsetenv("TAVIK_RUN_TOKEN");
    ::unsetenv("GIT_TERMINAL_PROMPT");
    ::unsetenv("GIT_EDITOR");
    // The values 1 and vi set above have given way to 0 and true, neither token reached the child,
    // and its standard input was empty.
    EXPECT_EQ(test_support::slurp(seen), "args=pull\nprompt=0\neditor=true\nseed=unset\nrun=unset\nstdin=\n");
}

// ---- shell tool ----

TEST(ShellTool, ExitStatusOutputsAndLimitInForce) {
    ShellTool tool;
    // The two outputs are kept apart and the status 3 is handed on as it is. No limit was asked
    // for, so the default of 30 is reported.
    Value three = call_ok(tool, {{"command", "echo out; echo err >&2; exit 3"}});
    EXPECT_EQ(three, (Value{{"command", "echo out; echo err >&2; exit 3"},
                            {"exit_code", 3},
                            {"stdout", "out\n"},
                            {"stderr", "err\n"},
                            {"success", false},
                            {"timeout_secs", 30}}));

    // 60.0 is whole but stored as a float, so it falls back to 30. Value(7) is held as signed and
    // Value(0u) as unsigned, which covers both integer branches. The last value is 2^64-1, the top
    // of the range.
    struct Case {
        Value timeout;
        std::uint64_t secs;
    } cases[] = {
        {Value(60.0), 30},    {Value(60.5), 30},
        {Value(-5), 30},      {Value("x"), 30},
        {Value(nullptr), 30}, {Value(7), 7},
        {Value(0u), 0},       {Value(18446744073709551615ull), 18446744073709551615ull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_timeout_secs({{"command", "true"}, {"timeout_secs", c.timeout}}), c.secs) << c.timeout.dump();
    // As parsed from a model's text, where 60.0 is a float.
    auto parsed = json::parse_value(R"({"command":"exit 0","timeout_secs":60.0})");
    ASSERT_TRUE(parsed);
    // The same rule seen from outside: the float is not taken, the command runs under the default,
    // and the result reports that limit.
    EXPECT_EQ(call_ok(tool, *parsed)["timeout_secs"], 30);
    // No limit the clock can hold: the command simply runs.
    EXPECT_EQ(call_ok(tool, {{"command", "exit 0"}, {"timeout_secs", 18446744073709551615ull}})["success"], true);
}

TEST(ShellTool, ChildEnvironmentAndBytes) {
    ShellTool tool;
    TempDir dir;
    ::setenv("SEED_TOKEN", "secret", 1);
    // printf receives the escape \377 and writes the byte 0xFF, which is not valid UTF-8. cat
    // would wait until the time limit if standard input were open.
    Value v = call_ok(tool, {{"command", "printf 'a\\377b'; printf \"${SEED_TOKEN-unset}\" >&2; cat; pwd"},
                             {"working_dir", dir.path.string()}});
    ::unsetenv("SEED_TOKEN");
    // The bad byte comes back as U+FFFD, the bytes EF BF BD. The literal is split before "b"
    // because that letter is a hex digit and would be read as part of the escape. canonical
    // resolves links, as the temporary directory may lie behind one.
    EXPECT_EQ(v["stdout"],
              "a\xEF\xBF\xBD"
              "b" +
                  fs::canonical(dir.path).string() + "\n");
    EXPECT_EQ(v["stderr"], "unset");  // and `cat` met the end of its input at once

    // A missing directory and an empty text both make the start fail. The three members are
    // command, error and success: no exit code, and no timed_out.
    for (const std::string& wd : {(dir.path / "missing").string(), std::string()}) {
        Value failed = call_ok(tool, {{"command", "true"}, {"working_dir", wd}});
        EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to execute: ")) << failed.dump();
        EXPECT_EQ(failed["success"], false);
        EXPECT_EQ(failed.size(), 3u) << failed.dump();
    }
    EXPECT_EQ(call_ok(tool, Value::object())["exit_code"], 0);  // no command: sh -c ''
}

// Processes whose environment carries `mark` (running ones only: a zombie shows none).
std::vector<pid_t> marked_processes(const std::string& mark) {
    // /proc/<pid>/environ shows the environment a process was started with. A variable set later
    // with setenv does not appear there, so the test process does not find itself, only the
    // children started after it.
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Entries made up of digits are processes; others, such as "self", are skipped, and stoi
        // below relies on that.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (test_support::slurp(e.path() / "environ").find(mark) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// What the time-out test needs to know of a process: whether it is a zombie, whose child it is and
// which group it is in.
struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// From "pid (comm) S ppid pgrp ..."; nullopt once the process is gone (reaped).
std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string stat = test_support::slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name can contain spaces and parentheses, so the fields are read from the last
    // ')' on: "12 (a) b) S 1 12" leaves " S 1 12", that is state S, parent 1 and group 12.
    auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return std::nullopt;
    ProcStat st;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &st.state, &ppid, &pgrp) != 3) return std::nullopt;
    st.ppid = ppid;
    st.pgrp = pgrp;
    return st;
}

TEST(ShellTool, TimeOutKillsTheWholeGroupAndLeavesNoZombie) {
    const std::string mark_name = "TAVIK_SHELL_TEST_MARK";
    // New for each run, so processes of another run of this test are not mistaken for ours.
    const std::string mark_value = text::uuid_v4();
    ::setenv(mark_name.c_str(), mark_value.c_str(), 1);
    const std::string mark = mark_name + "=" + mark_value;

    // The processes are looked up while the command runs, on a thread of their own.
    std::vector<std::pair<pid_t, ProcStat>> seen;
    // Looks up to 300 times with pauses of 10 ms and stops once three processes are found. The
    // list is cleared each time, so it holds one look and not a mix of several. seen has no lock:
    // the test reads it only after the join.
    std::thread watch([&] {
        for (int i = 0; i < 300 && seen.size() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen.clear();
            for (pid_t p : marked_processes(mark))
                if (auto st = proc_stat(p)) seen.emplace_back(p, *st);
        }
    });
    ShellTool tool;
    const auto start = std::chrono::steady_clock::now();
    // One sleep in the background and one in the foreground: killing the shell alone would leave
    // both running for up to a minute.
    Value v = call_ok(tool, {{"command", "sleep 60 & sleep 60"}, {"timeout_secs", 1}});
    const auto took = std::chrono::steady_clock::now() - start;
    watch.join();
    ::unsetenv(mark_name.c_str());

    EXPECT_EQ(v, (Value{{"command", "sleep 60 & sleep 60"},
                        {"error", "Command timed out after 1s"},
                        {"success", false},
                        {"timed_out", true}}));
    // Generous towards a slow machine, yet well under the 60 s of the sleeps, so it still proves
    // that the call did not wait for them.
    EXPECT_LT(took, std::chrono::seconds(20));
    ASSERT_EQ(seen.size(), 3u) << "the shell and its two sleeps";
    // The shell is the direct child of this process, while the sleeps have the shell as their
    // parent.
    auto shell = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return p.second.ppid == ::getpid(); });
    ASSERT_NE(shell, seen.end());
    // The shell leads a group whose id is its own pid. Both sleeps have to be in it, since a
    // signal to the group reaches its members only.
    for (const auto& [pid, st] : seen) EXPECT_EQ(st.pgrp, shell->first) << "pid " << pid << " outside the group";

    // The shell is ours to reap: gone for good. The sleeps are dead (whoever adopted them reaps them).
    auto settled = [&] {
        if (proc_stat(shell->first)) return false;
        for (const auto& [pid, st] : seen) {
            auto now = proc_stat(pid);
            if (now && now->state != 'Z') return false;
        }
        return true;
    };
    // The result is out before the killed processes are cleaned up, which happens in the
    // background, so the state is polled for about 10 s before it is judged.
    for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(proc_stat(shell->first)) << "the shell was not reaped";
    // Checks again what settled has looked at, so that a failure names the process that is still
    // running.
    for (const auto& [pid, st] : seen) {
        auto now = proc_stat(pid);
        EXPECT_TRUE(!now || now->state == 'Z') << "pid " << pid << " still runs";
    }
}

}  // namespace
}  // namespace tavik::tools
