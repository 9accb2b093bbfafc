/*
 * Turns an audit record into one JSON line and appends it to the file of its app and the clock's
 * current day. The coroutine only moves the blocking append to the pool; append_audit_record_now
 * does the work, from finding the directory to closing the file. No descriptor or lock is kept
 * between calls, so each append stands alone and the kernel orders those that overlap.
 */
#include "tavik/pyapp/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "tavik/async/blocking.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/time/rfc3339.hpp"

namespace tavik::pyapp {

namespace asio = boost::asio;

namespace {

std::string utc_date(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become 2025-01.
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string_view audit_kind_text(AuditKind kind) {
    switch (kind) {
    case AuditKind::RunStarted:
        return "run_started";
    case AuditKind::RunFinished:
        return "run_finished";
    case AuditKind::RunFailed:
        return "run_failed";
    case AuditKind::ApproveStandalone:
        return "approve_standalone";
    }
    return "run_started";
}

std::optional<AuditKind> parse_audit_kind(std::string_view text) {
    // Compares against audit_kind_text, so the spellings live in one place; a new kind must join
    // this list too or its text is not recognised.
    for (AuditKind k :
         {AuditKind::RunStarted, AuditKind::RunFinished, AuditKind::RunFailed, AuditKind::ApproveStandalone})
        if (audit_kind_text(k) == text) return k;
    return std::nullopt;
}

std::string audit_record_json(const AuditRecord& r) {
    json::Writer w;
    w.begin_object();
    w.key("timestamp");
    w.string(time::rfc3339_utc_millis(r.timestamp));
    w.key("runId");
    w.string(r.run_id);
    w.key("scriptId");
    w.string(r.script_id);
    if (r.user_id) {
        w.key("userId");
        w.string(*r.user_id);
    }
    w.key("kind");
    w.string(audit_kind_text(r.kind));
    if (r.action && !r.action->is_null()) {
        w.key("action");
        w.value(*r.action);  // a built value: its keys come out sorted
    }
    if (r.description) {
        w.key("description");
        w.string(*r.description);
    }
    if (r.error) {
        w.key("error");
        w.string(*r.error);
    }
    w.end_object();
    return w.take();
}

Result<void> append_audit_record_now(const AuditRecord& record, const AuditClock& clock) {
    const auto dir = TRY(pyapp_audit_dir(record.script_id));
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    // The clock picks the file, not the record's timestamp: a record stamped 23:59:59.5 but
    // appended a second later goes into the next day's file.
    const auto path = dir / (utc_date(now) + ".jsonl");
    std::string line = audit_record_json(record);
    line += '\n';
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(Error::from_errno(errno).context(fmt::format("open audit file {}", path.string())));
    // One write(2) for the whole line: O_APPEND places it at the end in one piece.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(Error::from_errno(err).context("write audit line"));
    // A short write is an error and is not continued, since a second write could land behind
    // another writer's line.
    if (static_cast<std::size_t>(n) != line.size())
        return std::unexpected(Error("failed to write whole buffer").context("write audit line"));
    return {};
}

asio::awaitable<Result<void>> append_audit_record(AuditRecord record, AuditClock clock) {
    auto append = async::run_blocking<Result<void>>(
        [record = std::move(record), clock = std::move(clock)] { return append_audit_record_now(record, clock); });
    co_return co_await std::move(append);
}

}  // namespace tavik::pyapp
