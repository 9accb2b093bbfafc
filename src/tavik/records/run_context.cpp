/*
 * Turns a context snapshot into text and an agent event into a JSON value. The snapshot goes
 * straight through a writer, which keeps member order, and a failure while writing surfaces from
 * take().
 */
#include "tavik/records/run_context.hpp"

namespace tavik::records {

Result<std::string> write_ctx_snapshot(const CtxSnapshot& ctx) {
    json::Writer w(false, 128);
    json::write_into(w, ctx);
    return w.take();
}

std::string_view agent_event_name(AgentEventKind kind) {
    switch (kind) {
    case AgentEventKind::DevicePreparing:
        return "device_preparing";
    case AgentEventKind::DeviceReady:
        return "device_ready";
    case AgentEventKind::TextDelta:
        return "text_delta";
    case AgentEventKind::ToolCallStart:
        return "tool_call_start";
    case AgentEventKind::ToolCallDone:
        return "tool_call_done";
    case AgentEventKind::ToolExecuted:
        return "tool_executed";
    case AgentEventKind::TaskCompleted:
        return "task_completed";
    case AgentEventKind::TaskCancelled:
        return "task_cancelled";
    case AgentEventKind::Error:
        return "error";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about a kind left out of the switch.
    return "error";
}

json::Value write_agent_event(const AgentEvent& event) {
    json::Value out = json::Value::object();
    out["event"] = std::string(agent_event_name(event.kind));
    // Only the field that belongs to the kind is read.
    if (event.kind == AgentEventKind::TextDelta)
        out["data"] = event.text;
    else
        out["data"] = event.payload;
    return out;
}

}  // namespace tavik::records
