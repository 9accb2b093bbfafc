#pragma once
// The audit log of running apps: one file of JSON lines per app and UTC day,
// `pyapp/audit/<script id>/<YYYY-MM-DD>.jsonl`, only ever appended to.
//
// Each line goes out in one write(2) on a descriptor opened with O_APPEND, so appends from
// several runs (or threads) at once never mix within a line.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::pyapp {

enum class AuditKind { RunStarted, RunFinished, RunFailed, ApproveStandalone };

// "run_started", "run_finished", "run_failed", "approve_standalone".
std::string_view audit_kind_text(AuditKind kind);
// The kind of exactly one of those texts (case included).
std::optional<AuditKind> parse_audit_kind(std::string_view text);

struct AuditRecord {
    std::chrono::system_clock::time_point timestamp;
    std::string run_id;
    std::string script_id;  // the app id; one path component
    std::optional<std::string> user_id;
    AuditKind kind = AuditKind::RunStarted;
    std::optional<json::Value> action;  // null counts as absent
    std::optional<std::string> description;
    std::optional<std::string> error;
};

// Compact, members in declared order, absent ones left out; the timestamp as
// "2025-01-02T03:04:05.678Z".
std::string audit_record_json(const AuditRecord& record);

using AuditClock = std::function<std::chrono::system_clock::time_point()>;

// Blocking: the file of the clock's UTC date.
Result<void> append_audit_record_now(const AuditRecord& record, const AuditClock& clock);
// The same on the blocking pool.
boost::asio::awaitable<Result<void>> append_audit_record(AuditRecord record, AuditClock clock = {});

}  // namespace tavik::pyapp
