/*
 * Builds the JSON list of a new chat's model and message ids, and waits for the next event of a
 * running stream. Losses reported by the channel are logged on the way and never reach the caller.
 */
#include "tavik/api/common/reply_builders.hpp"

#include <variant>

namespace tavik::api {

json::Value chat_models_to_json(const std::vector<std::pair<std::string, std::string>>& models) {
    json::Value out = json::Value::array();
    for (const auto& [model_id, message_id] : models) {
        json::Value o = json::Value::object();
        o["message_id"] = message_id;
        o["model_id"] = model_id;
        out.push_back(std::move(o));
    }
    return out;
}

namespace {

// warned lives in the caller's RunStreamLoss, so it holds across calls for one stream. Losses of 5
// and then 3 give a warning with 5 and a debug line with 3; no sum is kept.
void log_loss(RunStreamLoss& loss, std::uint64_t missed) {
    if (loss.warned) {
        TLOG_DEBUG(loss.target, "run stream reader fell behind, events lost", {"run_id", loss.run_id},
                   {"missed", missed});
        return;
    }
    TLOG_WARN(loss.target, "run stream reader fell behind, events lost", {"run_id", loss.run_id}, {"missed", missed});
    loss.warned = true;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> run_live_event_next(async::BroadcastReceiver& live,
                                                                       RunStreamLoss& loss) {
    while (true) {
        async::BroadcastItem item = co_await live.recv();
        if (auto* text = std::get_if<std::string>(&item)) co_return std::move(*text);
        // With text and Closed ruled out, only Lagged may remain: std::get below throws on any
        // other alternative.
        if (std::holds_alternative<async::Closed>(item)) co_return std::nullopt;
        // Lagged: go on with what the channel still holds.
        log_loss(loss, std::get<async::Lagged>(item).missed);
    }
}

}  // namespace tavik::api
