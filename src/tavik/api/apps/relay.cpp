/*
 * Runs seven cloud endpoints through one coroutine steered by a table. A handler turns its record
 * into query pairs or a JSON body and names a row; relay then checks the sign-in, sends the
 * request, and shapes the data or the failure as the row says. Handlers with a single id go
 * through relay_by_id, which takes the query key from the row. The table is constant, so requests
 * share no changing state here.
 */
#include "tavik/api/apps/relay.hpp"

#include <array>
#include <string>
#include <utility>

#include "tavik/api/apps/login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::api::apps {

namespace asio = boost::asio;

namespace {

// One relayed endpoint. The local route extracts its record and turns it into the cloud query or
// body; the rest is the same for all of them.
struct RelayRoute {
    std::string_view method;  // of the cloud request
    std::string_view cloud_path;
    std::string_view id_query;   // the one query member of the id routes, "" for none
    // Otherwise the cloud's data is placed under this key.
    std::string_view reply_key;  // "" answers {"success":true} alone
    std::string_view error_code;
    std::string_view warn;      // WARN message of a failed call
    std::string_view id_field;  // log field carrying the local id, "" for none
    // nullptr for no check; a reply returned by the check replaces the success reply.
    std::optional<http::Response> (*check)(const json::Value& data, std::string_view id);  // on the data
};

// Each value is an index into kRelays, so both lists must keep the same order.
enum Row : std::uint8_t { Create, List, Detail, Versions, VersionShow, VersionCurrent, Rollback };

// The size is written by hand: one row too many does not compile, while too large a size would
// leave blank rows at the end. The query key differs between rows: the version list is asked by
// "appId", the other id routes by "id".
constexpr std::array<RelayRoute, 7> kRelays = {{
    {"POST", "/kelm/user/app", "", "app", "apps.create_failed", "apps.create failed", "", nullptr},
    {"GET", "/kelm/user/app/list", "", "page", "apps.list_failed", "apps.list failed", "", nullptr},
    {"GET", "/kelm/user/app/detail", "id", "app", "apps.get_failed", "apps.get failed", "app_id", refuse_non_python},
    {"GET", "/kelm/user/app/version/list", "appId", "versions", "apps.versions_failed", "apps.versions failed",
     "app_id", nullptr},
    {"GET", "/kelm/user/app/version/detail", "id", "version", "apps.version_show_failed", "apps.version_show failed",
     "version_id", nullptr},
    {"GET", "/kelm/user/app/version/current", "id", "snapshot", "apps.version_current_failed",
     "apps.version_current failed", "app_id", nullptr},
    {"PUT", "/kelm/user/app/version/rollback", "", "", "apps.rollback_failed", "apps.rollback failed", "", nullptr},
}};

// What one local request sends: the query pairs, the JSON body (POST and PUT) and the id for
// the log and the type check. (Separate parameters: HACKING.md, coroutine rule 3.)
asio::awaitable<http::Response> relay(StateRef state, Row row, seed::QueryPairs query, std::optional<json::Value> body,
                                      std::string id) {
    // The table has static storage, so this reference stays valid across the await.
    const RelayRoute& route = kRelays[row];
    auto client = require_login_apps(state);
    if (!client) co_return std::move(client.error());

    auto req = client->request(route.method, route.cloud_path);
    req.url = seed::append_query(std::move(req.url), query);
    // Only Create and Rollback pass a body; the GET rows go out without one.
    if (body) req = seed::SeedRestClient::with_json(std::move(req), json::write(*body));
    auto sending = client->send<json::Value>(std::move(req));
    auto data = co_await std::move(sending);
    if (!data) {
        const std::string error = data.error().display();
        // Create, List and Rollback name no id field, so their warnings carry the error alone.
        if (route.id_field.empty())
            TLOG_WARN(kAppsTarget, route.warn, {"error", error});
        else
            TLOG_WARN(kAppsTarget, route.warn, {"error", error}, {route.id_field, id});
        co_return remote_error_reply(data.error(), route.error_code);
    }
    // The check reads the data and so has to run before the data is moved into the reply.
    if (route.check)
        if (auto refusal = route.check(*data, id)) co_return std::move(*refusal);
    json::Value reply = json::Value::object();
    // Rollback has no key: its data is dropped and the reply is {"success":true}.
    if (!route.reply_key.empty()) reply[std::string(route.reply_key)] = std::move(*data);
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> relay_by_id(StateRef state, Row row, std::string id) {
    seed::QueryPairs query;
    // The id is copied here because relay needs it again for the log and the type check.
    query.emplace_back(std::string(kRelays[row].id_query), id);
    co_return co_await relay(std::move(state), row, std::move(query), std::nullopt, std::move(id));
}

}  // namespace

seed::QueryPairs app_list_query(const AppListQuery& q) {
    // Page has no upper limit, unlike size: page 7 stays 7, while a size of 4294967295 becomes
    // 200.
    const std::uint32_t page = q.page.value_or(1) == 0 ? 1 : q.page.value_or(1);
    std::uint32_t size = q.size.value_or(50);
    if (size == 0) size = 1;
    if (size > 200) size = 200;
    seed::QueryPairs pairs;
    pairs.emplace_back("appTypes", "PYTHON");
    pairs.emplace_back("page", std::to_string(page));
    pairs.emplace_back("size", std::to_string(size));
    // The pointers avoid copying the strings and are used only while q is alive. The order of this
    // list is the order of the pairs in the query.
    const std::pair<const char*, const std::optional<std::string>*> optional_members[] = {
        {"keywords", &q.keywords}, {"statuses", &q.statuses}, {"orderBy", &q.order_by}};
    // A member given as an empty string is left out just like an absent one.
    for (const auto& [key, value] : optional_members)
        if (*value && !(*value)->empty()) pairs.emplace_back(key, **value);
    return pairs;
}

std::optional<http::Response> refuse_non_python(const json::Value& data, std::string_view app_id) {
    // Stays empty for data that is no object or has no string "type". Empty does not equal
    // "python", so such data is refused: {"type":1} gets the 400 with an empty type in its
    // message.
    std::string type;
    if (data.is_object())
        if (auto it = data.find("type"); it != data.end() && it->is_string()) type = it->get<std::string>();
    if (text::iequals(type, "python")) return std::nullopt;
    return error_reply(
        400, "apps.browser_not_supported_in_cli",
        i18n::localize("apps.error.browser_not_supported_in_cli", {{"app_id", app_id}, {"type_", type}}));
}

asio::awaitable<http::Response> app_create(StateRef state, http::Request&, records::CreateBody body) {
    // "type" is set after the caller's members are taken over, so a "type" among them is
    // overwritten.
    json::Value object = std::move(body.members);
    object["type"] = "PYTHON";  // this client's store holds Python apps only
    return relay(std::move(state), Create, {}, std::move(object), {});
}
asio::awaitable<http::Response> app_list(StateRef state, http::Request&, AppListQuery q) {
    // The pairs are built before relay is entered and own their strings, so nothing refers to q
    // afterwards.
    return relay(std::move(state), List, app_list_query(q), std::nullopt, {});
}
asio::awaitable<http::Response> app_detail(StateRef state, http::Request&, AppDetailQuery q) {
    return relay_by_id(std::move(state), Detail, std::move(q.id));
}
asio::awaitable<http::Response> app_versions(StateRef state, http::Request&, AppIdQuery q) {
    return relay_by_id(std::move(state), Versions, std::move(q.app_id));
}
asio::awaitable<http::Response> app_version_detail(StateRef state, http::Request&, AppDetailQuery q) {
    return relay_by_id(std::move(state), VersionShow, std::move(q.id));
}
asio::awaitable<http::Response> app_version_current(StateRef state, http::Request&, AppDetailQuery q) {
    // The id is an app's here and is logged as "app_id", while VersionShow logs its id as
    // "version_id".
    return relay_by_id(std::move(state), VersionCurrent, std::move(q.id));
}
asio::awaitable<http::Response> app_rollback(StateRef state, http::Request&, RollbackBody b) {
    // Both ids travel in the JSON body, so the query and the log id stay empty.
    json::Value object = json::Value::object();
    object["appId"] = std::move(b.app_id);
    object["versionId"] = std::move(b.version_id);
    return relay(std::move(state), Rollback, {}, std::move(object), {});
}

}  // namespace tavik::api::apps
