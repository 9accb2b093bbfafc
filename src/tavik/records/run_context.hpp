#pragma once
// The run context handed to every Python app run (environment variable TAVIK_CTX) and the JSON
// form of agent task events sent to local WebSocket clients.

#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::records {

struct CtxUser {
    std::string workdir;
    std::string tempdir;
    std::string locale;
    std::string timezone;
};
constexpr auto json_record(json::tag<CtxUser>) {
    return json::record<CtxUser>(
        "CtxUser", json::required<&CtxUser::workdir>("workdir"), json::required<&CtxUser::tempdir>("tempdir"),
        json::required<&CtxUser::locale>("locale"), json::required<&CtxUser::timezone>("timezone"));
}

struct CtxHost {
    std::string kind;
    bool has_gui = false;
    std::string deployment;
};
constexpr auto json_record(json::tag<CtxHost>) {
    return json::record<CtxHost>("CtxHost", json::required<&CtxHost::kind>("kind"),
                                 json::required<&CtxHost::has_gui>("hasGui"),
                                 json::required<&CtxHost::deployment>("deployment"));
}

struct CtxTask {
    std::string run_id;
    std::string app_id;
    std::string trigger;
    json::Value input;  // written as held: null, objects with keys in byte order
};
constexpr auto json_record(json::tag<CtxTask>) {
    return json::record<CtxTask>(
        "CtxTask", json::required<&CtxTask::run_id>("runId"), json::required<&CtxTask::app_id>("appId"),
        json::required<&CtxTask::trigger>("trigger"), json::required<&CtxTask::input>("input"));
}

struct CtxSnapshot {
    CtxUser user;
    CtxHost host;
    CtxTask task;
};
constexpr auto json_record(json::tag<CtxSnapshot>) {
    return json::record<CtxSnapshot>("CtxSnapshot", json::required<&CtxSnapshot::user>("user"),
                                     json::required<&CtxSnapshot::host>("host"),
                                     json::required<&CtxSnapshot::task>("task"));
}

// Compact text, members in exactly the declared order. Cannot fail on a well-formed snapshot;
// callers attach "serialize ctx snapshot" should it ever report a failure.
Result<std::string> write_ctx_snapshot(const CtxSnapshot& ctx);

enum class AgentEventKind {
    DevicePreparing,
    DeviceReady,
    TextDelta,
    ToolCallStart,
    ToolCallDone,
    ToolExecuted,
    TaskCompleted,
    TaskCancelled,
    Error,
};

// One event of an agent task: `text` is the payload of TextDelta, `payload` that of the others.
struct AgentEvent {
    AgentEventKind kind = AgentEventKind::Error;
    std::string text;
    json::Value payload;

    static AgentEvent text_delta(std::string t) { return {AgentEventKind::TextDelta, std::move(t), {}}; }
    static AgentEvent of(AgentEventKind k, json::Value v) { return {k, {}, std::move(v)}; }
};

std::string_view agent_event_name(AgentEventKind kind);
// {"data": <payload>, "event": "<name>"} as a JSON value (payload copied).
json::Value write_agent_event(const AgentEvent& event);

}  // namespace tavik::records
