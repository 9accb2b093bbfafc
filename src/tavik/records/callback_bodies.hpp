#pragma once
// Bodies of the internal callback API that running Python apps call, and the event kinds of the
// cloud link's SYSTEM payload.

#include <cstddef>
#include <optional>
#include <string>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::records {

// POST /api/py-app/internal/audit
struct AuditBody {
    std::string kind;
    std::optional<json::Value> action;  // null reads as absent
    std::optional<std::string> description;
    std::optional<std::string> error;

    bool operator==(const AuditBody&) const = default;
};
constexpr auto json_record(json::tag<AuditBody>) {
    return json::record<AuditBody>("AuditBody",
                                   json::required<&AuditBody::kind>("kind"),
                                   json::optional_defaulted<&AuditBody::action>("action"),
                                   json::optional_defaulted<&AuditBody::description>("description"),
                                   json::optional_defaulted<&AuditBody::error>("error"));
}

// POST /api/py-app/internal/progress
struct ProgressBody {
    double percent = 0;  // no range check
    std::optional<std::string> label;

    bool operator==(const ProgressBody&) const = default;
};
constexpr auto json_record(json::tag<ProgressBody>) {
    return json::record<ProgressBody>("ProgressBody",
                                      json::required<&ProgressBody::percent>("percent"),
                                      json::optional<&ProgressBody::label>("label"));
}

// The `event` member of a SYSTEM payload, in the order of the variant-name error's list.
enum class SystemEventKind : std::size_t { SessionUpdated = 0, ApprovalRequest = 1, ApprovalResolved = 2 };
constexpr auto json_enum(json::tag<SystemEventKind>) {
    return json::names<SystemEventKind>("session_updated", "approval_request", "approval_resolved");
}

// Matches the tag of a SYSTEM payload held as a JSON value (errors carry no position).
Result<SystemEventKind> match_system_event_kind(const json::Value& tag);

}  // namespace tavik::records
