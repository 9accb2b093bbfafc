#pragma once
// The router of everything the cloud sends over the link: WebSocket frames and the heartbeat's
// held messages alike. It only forwards, records and answers waiters; nothing that arrives makes
// the daemon run anything by itself.
//
//   relays and notices          -> JSON texts on the state's event broadcast (keys sorted)
//   a RESPONSE with a request id -> a copy into that request's subscriber queue, if any
//   approval_result             -> the one-shot reply of the approval waiting for it
//   chat replies                -> local "chunk" / "done" / "error" / "node_done" events and the
//                                  conversation memory kept in step
//
// A relayed payload that fails to decrypt under the stored key is dropped, not passed on as if
// it were genuine; so is one flagged encrypted that is not a text.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/seed/frames.hpp"
#include "tavik/seed/relay_crypto.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class LinkState;

class SeedHandler {
public:
    // The link state holds the handler (its router slot), so the handler holds it, and the
    // shared state, weakly: once either is gone, messages that need it go no further than the
    // broadcast.
    SeedHandler(std::optional<seed::RelayEncryptor> encryptor, async::BroadcastSender events,
                std::weak_ptr<state::AppState> state, std::weak_ptr<LinkState> link);

    // Never fails: every failure is logged and absorbed. Callers await it before the next message.
    boost::asio::awaitable<void> handle_message(seed::WsOutboundMessage message);
    boost::asio::awaitable<void> handle_response(std::optional<std::string> request_id, seed::ResponsePayload payload);
    void handle_system(const seed::SystemPayload& payload);

private:
    // The payload to pass on: decrypted when it is a text; none when it is to be dropped.
    // `encrypted` is what decryption is told; `flagged`, whether the sender marked the payload
    // encrypted (a flagged payload that is not a text cannot be genuine).
    std::optional<json::Value> open_relay_payload(json::Value payload, bool encrypted, bool flagged,
                                                  std::string_view warning) const;
    void handle_offline_relay(seed::PendingMessage message);
    void handle_live_relay(seed::IncomingRelayFrame frame);
    void chat_chunk(const std::optional<std::string>& request_id, const seed::ChatChunk& chunk);
    void chat_done(const std::optional<std::string>& request_id, const seed::ChatCompletionDone& done);
    void chat_error(const std::optional<std::string>& request_id, const seed::ChatErrorPayload& error);
    void approval_result(const seed::ApprovalResult& result);
    void broadcast(const json::Value& message) const;

    std::optional<seed::RelayEncryptor> encryptor_;
    async::BroadcastSender events_;
    std::weak_ptr<state::AppState> state_;
    std::weak_ptr<LinkState> link_;
};

}  // namespace tavik::link
