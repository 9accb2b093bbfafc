/*
 * Passes whole frames and single pending messages to the JSON layer, which follows the record
 * declarations in the header.
 */
#include "tavik/seed/frames.hpp"

namespace tavik::seed {

std::string serialize(const WsInboundMessage& frame) { return json::write(frame); }

Result<WsOutboundMessage> deserialize_outbound(std::string_view text) { return json::read<WsOutboundMessage>(text); }

Result<PendingMessage> PendingMessage::from_value(const json::Value& value) {
    return json::from_value<PendingMessage>(value);
}

}  // namespace tavik::seed
