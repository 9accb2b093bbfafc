/*
 * Builds the failure text for an unsuccessful reply and takes the data out of a relayed one.
 */
#include "tavik/records/cloud_envelope.hpp"

#include "tavik/text/debug_quote.hpp"

namespace tavik::records {

std::string seed_api_error_text(const std::optional<std::string>& code, const std::optional<std::string>& msg) {
    return "seed API error: code=" + text::debug_option(code) + " msg=" + text::debug_option(msg);
}

json::Value unwrap_data_field(const json::Value& reply) {
    if (reply.is_object()) {
        auto it = reply.find("data");
        // Presence decides, not content: {"data":null,"x":1} yields null, while {"x":1} comes back
        // whole.
        if (it != reply.end()) return *it;
    }
    return reply;
}

}  // namespace tavik::records
