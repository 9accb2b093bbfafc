#pragma once
// One chat turn through the local daemon: POST /api/chat/stream, and the reply followed while it
// is produced. Progress notes, reasoning and tool-call notes go to standard error (one overwritten
// line each, "\r\033[2K" first); the reply text goes to standard output through MarkdownStream;
// each frontend tool call starts its own detached task (run_frontend_tool) and reading goes on at
// once. The stream ends with the body, or with an ERROR, TRANSPORT_ERROR or CANCELLED event,
// after which nothing more is read.
//
// Fails only when the request cannot be sent, the body breaks off or standard output cannot be
// written (the stream is dropped then, so the daemon sees the client leave). A daemon error
// status is shown as "[Error] …" and gives an empty outcome.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/frontend_tools.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

struct StreamOutcome {
    std::optional<std::int64_t> chat_id;    // the first usable chatId of a PREPARING event
    std::optional<std::int64_t> branch_id;  // the first usable branchId of a PREPARING event
    std::vector<std::int64_t> pending_ids;  // messages whose media is still being made, in order
    std::optional<std::string> request_id;  // the last non-empty PENDING data
    // Reply text was written and its last character was not a line feed (a reply cut off by an
    // error event): the next line on standard output has to start a line of its own.
    bool open_line = false;
};

// Line cap of the reply's line reader.
inline constexpr std::size_t kReplyLineCap = 64 * 1024 * 1024;

// Where one stream writes, and what it does with a frontend tool call; the defaults are the
// process's standard output and error and a detached run_frontend_tool.
struct ReplyIo {
    term::Sink& out;
    term::Sink& err;
    std::function<void(FrontendToolRequest)> start_tool;
};

boost::asio::awaitable<Result<StreamOutcome>> stream_chat_reply(const json::Value& body, std::uint16_t port,
                                                                bool styled);
boost::asio::awaitable<Result<StreamOutcome>> stream_chat_reply(const json::Value& body, std::uint16_t port,
                                                                bool styled, ReplyIo io);

}  // namespace tavik::chat_client
