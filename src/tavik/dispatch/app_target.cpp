/*
 * Turns what the user typed for an app into the app id that the daemon's requests need.
 * prompt_app_target supplies the text, and resolve_app_target either accepts it as an id or
 * fetches the store list, which store_list_items unpacks and match_app_name searches. A name has
 * to fit exactly one item, since callers go on to change or remove the app it stands for.
 */
#include "tavik/dispatch/app_target.hpp"

#include <fmt/format.h>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// The empty text is excluded explicitly, as the loop alone would accept it.
bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Error target_not_found(std::string_view target) {
    return Error(i18n::localize("cli.app.target_not_found", {{"target", target}}));
}

}  // namespace

asio::awaitable<Result<std::string>> prompt_app_target(std::optional<std::string> target) {
    if (auto given = text::trim_white_space_or_none(target)) co_return std::move(*given);
    co_return co_await prompt_required(i18n::localize("cli.app.prompt_target"),
                                       i18n::localize("cli.app.target_required"));
}

std::vector<json::Value> store_list_items(const json::Value& reply) {
    const json::Value* found = nullptr;
    // The order matters: for {"data":{"records":[...]}} a test of /data first would find an
    // object, not an array, and give an empty list. The search ends at the first path present,
    // even when its value turns out not to be an array.
    for (const char* pointer : {"/page/content", "/data/records", "/data", "/records", "/items"}) {
        if (!reply.is_object()) break;
        const json::Value::json_pointer p(pointer);
        if (reply.contains(p)) {
            found = &reply.at(p);
            break;
        }
    }
    if (!found || !found->is_array()) return {};
    return std::vector<json::Value>(found->begin(), found->end());
}

Result<std::string> match_app_name(const std::vector<json::Value>& items, std::string_view target) {
    std::vector<std::string> ids;
    for (const auto& item : items) {
        auto name = string_member(item, "name");
        if (!name || *name != target) continue;
        // Matching items without a usable id are passed over, so they make a name neither found
        // nor ambiguous. Two items named "demo" with ids 4 and 9 give the ambiguous error.
        if (auto id = id_text(item, {"id"})) ids.push_back(std::move(*id));
    }
    if (ids.size() == 1) return std::move(ids.front());
    if (ids.empty()) return std::unexpected(target_not_found(target));
    return std::unexpected(Error(i18n::localize("cli.app.target_ambiguous", {{"target", target}})));
}

asio::awaitable<Result<std::string>> resolve_app_target(std::uint16_t port, std::string target) {
    const std::string trimmed(text::trim_white_space(target));
    if (trimmed.empty()) co_return std::unexpected(target_not_found(trimmed));
    // Digits are taken as an id without asking the store, so "42" can't select an app whose name
    // is "42".
    if (all_ascii_digits(trimmed)) co_return trimmed;
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, "/api/apps/list?size=200"));
    json::Value body = reply.json_or_null();
    if (!reply.ok()) {
        std::string message = "list failed";
        // A "message" that is present but not a string keeps "list failed"; "error" is looked at
        // only when "message" is absent.
        if (auto m = find_member(body, "message")) {
            if (m->is_string()) message = m->get<std::string>();
        } else if (auto e = find_member(body, "error"); e && e->is_string()) {
            message = e->get<std::string>();
        }
        co_return std::unexpected(Error(fmt::format("{} ({})", message, reply.status_text())));
    }
    co_return match_app_name(store_list_items(body), trimmed);
}

}  // namespace tavik::dispatch
