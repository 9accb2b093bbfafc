#pragma once
// Reply shapes shared by the chat, tool and run endpoints: each list builder turns records into a
// JSON array, one object per record in input order (keys written in ascending byte order, absent
// optional values as null); the stream steps turn queued events into event-stream frames.
//
// The builders are templates over the records so that each record stays with the module that
// owns it; the member names they read are given at each builder.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/async/broadcast.hpp"
#include "tavik/error.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"

namespace tavik::api {

namespace detail {
template <class T>
json::Value opt_value(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}
}  // namespace detail

// Tool definitions {name, description, parameters (a JSON value)} -> {description, name, parameters}
template <class ToolDefinition>
json::Value tools_to_json(const std::vector<ToolDefinition>& tools) {
    json::Value out = json::Value::array();
    for (const auto& t : tools) {
        json::Value o = json::Value::object();
        o["description"] = t.description;
        o["name"] = t.name;
        o["parameters"] = t.parameters;
        out.push_back(std::move(o));
    }
    return out;
}

// Cloud chat tools {tool, name, description, type}. Only the exact type "FRONTEND" is a frontend
// tool; approval and disabling are not offered for cloud tools.
template <class ChatToolInfo>
json::Value chat_tools_to_json(const std::vector<ChatToolInfo>& tools) {
    json::Value out = json::Value::array();
    for (const auto& t : tools) {
        json::Value o = json::Value::object();
        o["category"] = std::string_view(t.type) == "FRONTEND" ? "frontend" : "remote";
        o["description"] = t.description;
        o["disabled"] = false;
        o["id"] = t.tool;
        o["name"] = t.name;
        o["requireApproval"] = false;
        o["type"] = t.type;
        out.push_back(std::move(o));
    }
    return out;
}

// (model id, message id as lower-case hyphenated UUID text) pairs of a new chat node.
json::Value chat_models_to_json(const std::vector<std::pair<std::string, std::string>>& models);

// The paging members of a reply over one page of the cloud's paged listings, as the page gives
// them (the other members are the caller's).
template <class Page>
void put_page_members(json::Value& reply, const Page& page) {
    reply["first"] = page.first;
    reply["last"] = page.last;
    reply["page"] = page.number;
    reply["size"] = page.size;
    reply["totalElements"] = page.total_elements;
    reply["totalPages"] = page.total_pages;
}

// Generated files {file_id, url, mime_type}, each optional.
template <class ChatMessageFileUrl>
json::Value file_urls_to_json(const std::vector<ChatMessageFileUrl>& files) {
    json::Value out = json::Value::array();
    for (const auto& f : files) {
        json::Value o = json::Value::object();
        o["fileId"] = detail::opt_value(f.file_id);
        o["mimeType"] = detail::opt_value(f.mime_type);
        o["url"] = detail::opt_value(f.url);
        out.push_back(std::move(o));
    }
    return out;
}

// Message nodes through their own record writer.
template <class ChatMessageNodeVo>
json::Value message_items_to_json(const std::vector<ChatMessageNodeVo>& nodes) {
    json::Value out = json::Value::array();
    for (const auto& n : nodes) out.push_back(json::to_value(n));
    return out;
}

// Branches {id, chat_id, name, message_count} of GET /api/chats: no chat id, always empty nodes.
template <class ChatBranchName>
json::Value chat_list_to_json(const std::vector<ChatBranchName>& branches) {
    json::Value out = json::Value::array();
    for (const auto& b : branches) {
        json::Value o = json::Value::object();
        o["id"] = b.id;
        o["messageCount"] = b.message_count;
        o["name"] = b.name;
        o["nodes"] = json::Value::array();
        out.push_back(std::move(o));
    }
    return out;
}

// Branches of GET /api/chats/branch/names, chat id included.
template <class ChatBranchName>
json::Value branch_names_to_json(const std::vector<ChatBranchName>& branches) {
    json::Value out = json::Value::array();
    for (const auto& b : branches) {
        json::Value o = json::Value::object();
        o["chatId"] = b.chat_id;
        o["id"] = b.id;
        o["messageCount"] = b.message_count;
        o["name"] = b.name;
        out.push_back(std::move(o));
    }
    return out;
}

// --- stream steps --------------------------------------------------------------------------------

// What one run stream has lost to a reader slower than the run: the first loss is a warning at
// `target`, later ones (a slow reader loses again and again) are DEBUG lines.
struct RunStreamLoss {
    std::string_view target;
    std::string run_id;
    bool warned = false;
};

// The next live item of a run's event channel: a notice that this subscriber fell behind is
// logged through `loss` and passed over (the lost events are not replayed); nullopt once the
// channel is closed. Both references belong to the stream, which outlives the wait.
boost::asio::awaitable<std::optional<std::string>> run_live_event_next(async::BroadcastReceiver& live,
                                                                       RunStreamLoss& loss);

// A run's stream: every event of the history snapshot in recorded order, then the live events.
// `next_live()` -> awaitable<optional<Event>>; `write(const Event&)` -> Result<std::string> (the
// event as JSON). A failed write is logged and passed over. Events carry no event name.
template <class Event, class NextLive, class Write>
SseSource run_sse_stream_next(std::vector<Event> history, NextLive next_live, Write write) {
    return [history = std::move(history), pos = std::size_t{0}, next_live = std::move(next_live),
            write = std::move(write)]() mutable -> boost::asio::awaitable<std::optional<SseEvent>> {
        while (true) {
            std::optional<Event> event;
            if (pos < history.size())
                event = std::move(history[pos++]);
            else
                event = co_await next_live();
            if (!event) co_return std::nullopt;
            Result<std::string> data = write(*event);
            if (!data) {
                TLOG_WARN("tavik::http::py_app", "serialize RunEvent failed", {"error", data.error()});
                continue;
            }
            co_return SseEvent{std::nullopt, std::move(*data)};
        }
    };
}

}  // namespace tavik::api
