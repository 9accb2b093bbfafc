/*
 * Builds command errors from failed daemon replies, either from a member of a JSON body or from a
 * localized text with the whole body in it, and picks the payload out of a wrapped reply.
 */
#include "tavik/dispatch/reply_error.hpp"

#include <fmt/format.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::dispatch {

Error json_message_error(const json::Value& body, int status, std::string_view fallback, bool also_error) {
    const json::Value* picked = nullptr;
    if (body.is_object()) {
        // Presence decides, not type: {"message":null,"error":"x"} gives the fallback even with
        // `also_error`, because `error` is looked up only when `message` is missing.
        if (auto it = body.find("message"); it != body.end())
            picked = &*it;
        else if (also_error)
            if (auto e = body.find("error"); e != body.end()) picked = &*e;
    }
    std::string message = picked && picked->is_string() ? picked->get<std::string>() : std::string(fallback);
    return Error(fmt::format("{} ({})", text::quote_body(message), text::status_text(status)));
}

Error text_style_error(std::string_view key, const daemon_client::Reply& reply) {
    std::string status = reply.status_text();
    return Error(i18n::localize(key, {{"status", status}, {"body", text::quote_body(reply.body)}}));
}

// The result refers into `reply`, so the reply must outlive it. A member that is present but null
// is returned as it is, without trying `data`.
const json::Value& unwrap_reply(const json::Value& reply, std::string_view member) {
    if (reply.is_object()) {
        if (auto it = reply.find(member); it != reply.end()) return *it;
        if (auto it = reply.find("data"); it != reply.end()) return *it;
    }
    return reply;
}

}  // namespace tavik::dispatch
