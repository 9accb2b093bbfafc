/*
 * Pins down the small contracts behind the daemon commands: how a lock file's text is read, which
 * arguments the child gets, how signalling failures are worded, and how a daemon's JSON reply
 * becomes an error text or a payload. It works on literal strings and needs no running daemon. The
 * exact wording matters, because these messages are what the callers pass on.
 */
#include "tavik/dispatch/daemon_proc.hpp"

#include <gtest/gtest.h>

#include "tavik/dispatch/reply_error.hpp"

namespace tavik::dispatch {
namespace {

// Each member is read by its own function, so a fault in one does not hide the other: 4294967296
// is one more than 32 bits hold and fails as a pid, while the port beside it is still read. Ports
// keep their low 16 bits: 65536 becomes 0, and 70000 becomes 70000 - 65536 = 4464. A negative,
// fractional, quoted or null number is reported as missing.
TEST(LockFile, PidAndPortAreReadOnTheirOwn) {
    struct Case {
        const char* text;
        const char* pid;  // value or error message
        const char* port;
    };
    for (const auto& c : {
             Case{R"({"pid": 42, "port": 3000, "started_at": "x"})", "42", "3000"},
             Case{R"({"pid": 42, "port": 3000})", "42", "3000"},  // started_at is not needed
             Case{R"({"pid": 4294967295, "port": 65535})", "4294967295", "65535"},
             // Beyond the width: a pid is never cut to another process's id; a port is narrowed.
             Case{R"({"pid": 4294967296, "port": 65536})", "Invalid lock file: missing pid", "0"},
             Case{R"({"pid": 42, "port": 70000})", "42", "4464"},
             Case{R"({"pid": -1, "port": "3000"})", "Invalid lock file: missing pid",
                  "Invalid lock file: missing port"},
             Case{R"({"pid": 1.5, "port": null})", "Invalid lock file: missing pid", "Invalid lock file: missing port"},
             Case{R"([1, 2])", "Invalid lock file: missing pid", "Invalid lock file: missing port"},
         }) {
        auto pid = lock_pid_from_text(c.text);
        auto port = lock_port_from_text(c.text);
        // Value and error message are folded into one string, so a single column of the table can
        // expect either.
        EXPECT_EQ(pid ? std::to_string(*pid) : pid.error().message(), c.pid) << c.text;
        EXPECT_EQ(port ? std::to_string(*port) : port.error().message(), c.port) << c.text;
    }
    // Not JSON: the parser's own error.
    auto bad = lock_port_from_text("{\"pid\": 1,");
    ASSERT_FALSE(bad);
    // Only the position is looked for, which leaves the rest of the parser's wording free to
    // change.
    EXPECT_NE(bad.error().message().find("line 1"), std::string::npos) << bad.error().message();
}

TEST(DaemonProc, ChildArgumentsAndSignalTexts) {
    EXPECT_EQ(background_daemon_args("127.0.0.1", 3000),
              (std::vector<std::string>{"start", "--host", "127.0.0.1", "--port", "3000"}));
    // For the system's kill call, pid 0 means the caller's own process group. Both functions must
    // therefore fail for it; a signal sent that way would reach the test run itself.
    EXPECT_EQ(force_kill_pid(0).error().message(), "signal_force_kill failed for PID 0");
    EXPECT_EQ(terminate_pid(0).error().message(), "signal_terminate failed for PID 0");
    // No error in gives no error out, so a caller can pass its result through without testing it
    // first.
    EXPECT_FALSE(format_signal_failed(std::nullopt));
    EXPECT_EQ(format_signal_failed(Error("signal_terminate failed for PID 9"))->message(),
              "Failed to signal daemon: signal_terminate failed for PID 9");
}

// The text is chosen in steps: a "message" that is present decides alone, even when it is 5 or
// null and so yields the fallback; "error" is read only when "message" is absent and also_error is
// set. The status and its reason phrase are appended in each case.
TEST(ReplyError, JsonMessageStyle) {
    struct Case {
        const char* body;  // JSON text, or "" for a body that was not JSON (null)
        bool also_error;
        const char* want;
    };
    for (const auto& c : {
             Case{R"({"message": "bad id"})", false, "bad id (400 Bad Request)"},
             Case{R"({"message": 5, "error": "e"})", true, "tools list failed (400 Bad Request)"},  // no fall-through
             Case{R"({"error": "e"})", true, "e (400 Bad Request)"},
             Case{R"({"error": "e"})", false, "tools list failed (400 Bad Request)"},
             Case{R"({"message": null})", true, "tools list failed (400 Bad Request)"},
             Case{"", true, "tools list failed (400 Bad Request)"},
         }) {
        // An empty string is not valid JSON and would make the parser throw, so it is turned into
        // a null value by hand.
        json::Value body = *c.body ? json::Value::parse(c.body) : json::Value();
        EXPECT_EQ(json_message_error(body, 400, "tools list failed", c.also_error).message(), c.want) << c.body;
    }
    // Leaves out the last argument, so its default must keep compiling and give the fallback for a
    // null body.
    EXPECT_EQ(json_message_error(json::Value(), 500, "rollback failed").message(),
              "rollback failed (500 Internal Server Error)");
}

// The named key wins over "data": "page" gives 1 although "data" is there. "items" is absent, so
// "data" gives 2, and a reply that is an array comes back whole.
TEST(ReplyError, Unwrap) {
    auto v = json::Value::parse(R"({"page": 1, "data": 2})");
    EXPECT_EQ(unwrap_reply(v, "page"), 1);
    EXPECT_EQ(unwrap_reply(v, "items"), 2);
    auto w = json::Value::parse(R"([3])");
    EXPECT_EQ(unwrap_reply(w, "items"), w);
}

}  // namespace
}  // namespace tavik::dispatch
