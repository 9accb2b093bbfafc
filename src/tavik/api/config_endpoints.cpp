/*
 * Turns the settings held by the application state into JSON and carries requested changes back
 * into them. The reads lay out configuration fields and the UI locale. The writes build a callback
 * that edits an AppConfig and hand it to the state's update_config, whose Result decides between
 * the success reply and the body made by save_failed. The language lives in two places, the
 * process-wide UI locale and the lang field of the configuration, so both writers set the two from
 * one normalized value.
 */
#include "tavik/api/config_endpoints.hpp"

#include <functional>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/i18n/ui_language.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api {

namespace {

constexpr std::string_view kTarget = "tavik::http::config";

// An unset value becomes an explicit null, so the key stays in the reply and a client can tell
// "not set" from a missing field.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Shared by both writers, so that a failed save reads the same from either route; the error's own
// text follows the fixed prefix.
json::Value save_failed(const Error& e) {
    json::Value body = json::Value::object();
    body["message"] = "Failed to save config: " + e.message();
    body["success"] = false;
    return body;
}

// ["seed", "lorva"] as the log shows lists.
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so an empty list gives "[]" and a
        // single one gives ["seed"] without a trailing comma. Items are quoted but not escaped,
        // which suits the two fixed names passed here.
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

}  // namespace

boost::asio::awaitable<http::Response> config_get(StateRef state, http::Request&) {
    // The reply is built from one local copy, so its fields belong to the same configuration even
    // if another request changes it meanwhile.
    const config::AppConfig cfg = state->config();
    json::Value approval = json::Value::object();
    approval["default_level"] = cfg.approval.default_level;
    approval["timeout_secs"] = cfg.approval.timeout_secs;
    json::Value lorva = json::Value::object();
    lorva["base_url"] = cfg.lorva.base_url;
    lorva["connect_timeout_secs"] = cfg.lorva.connect_timeout_secs;
    lorva["request_timeout_secs"] = cfg.lorva.request_timeout_secs;
    json::Value seed = json::Value::object();
    seed["connect_timeout_secs"] = cfg.seed.connect_timeout_secs;
    seed["request_timeout_secs"] = cfg.seed.request_timeout_secs;
    seed["rest_url"] = cfg.seed.rest_url;
    seed["ws_url"] = cfg.seed.ws_url;

    json::Value body = json::Value::object();
    body["approval"] = std::move(approval);
    body["build_profile"] = std::string(config::build_profile());
    body["default_model"] = optional_text(cfg.default_model);
    body["device_id"] = optional_text(cfg.device_id);
    // With no language stored, the locale the process is using now is reported, so this field is a
    // string in either case, unlike default_model and device_id.
    body["lang"] = cfg.lang ? *cfg.lang : std::string(i18n::current_ui_locale());
    body["lorva"] = std::move(lorva);
    body["seed"] = std::move(seed);
    co_return json_reply(200, body);
}

boost::asio::awaitable<http::Response> config_update(StateRef state, http::Request&, json::Value body) {
    TLOG_INFO(kTarget, "Updating config");
    std::vector<std::string> ignored;
    if (body.is_object()) {
        // The mere presence of the key counts, whatever its value; the rest of the request is
        // still applied.
        if (body.contains("seed")) ignored.emplace_back("seed");
        if (body.contains("lorva")) ignored.emplace_back("lorva");
    }
    if (!ignored.empty())
        TLOG_INFO(kTarget, "Rejected attempt to override pinned server URLs via /api/config",
                  {"ignored", list_text(ignored)});

    // The whole request is applied as one change, so a reader never sees half of it.
    std::function<void(config::AppConfig&)> change = [&](config::AppConfig& cfg) {
        // A body that is not an object changes nothing, yet still goes through the save and gets
        // the success reply. Likewise a field of the wrong type is passed over without an error,
        // and its neighbours are still taken.
        if (body.is_object()) {
            if (auto it = body.find("approval"); it != body.end() && it->is_object()) {
                // A wait the file cannot hold would make this and every later save fail.
                if (auto t = it->find("timeout_secs");
                    t != it->end() && t->is_number_unsigned() &&
                    t->get<std::uint64_t>() <= config::ApprovalConfig::kMaxTimeoutSecs)
                    cfg.approval.timeout_secs = t->get<std::uint64_t>();
                // Taken independently of the time-out: a refused timeout_secs does not hold back a
                // valid default_level in the same object.
                if (auto l = it->find("default_level"); l != it->end() && l->is_string())
                    cfg.approval.default_level = l->get<std::string>();
            }
            if (auto m = body.find("default_model"); m != body.end() && m->is_string())
                cfg.default_model = m->get<std::string>();
            if (auto l = body.find("lang"); l != body.end() && l->is_string()) {
                // The normalized form is set in the process and stored, so the running locale and
                // the saved one agree. The process is switched first because the string is moved
                // into cfg afterwards.
                std::string lang(i18n::normalize_lang(l->get<std::string>()));
                i18n::set_ui_locale(lang);
                cfg.lang = std::move(lang);
            }
        }
    };
    // The callback refers to body by reference. That holds because body lives in this coroutine's
    // frame, which stays in place while the update is awaited.
    const Result<void> saved = co_await state->update_config(std::move(change));
    if (!saved) co_return json_reply(200, save_failed(saved.error()));

    json::Value reply = json::Value::object();
    // An empty array when nothing was ignored; note is then null, so both keys are present in
    // either case.
    reply["ignored"] = ignored;
    reply["message"] = "Configuration updated";
    reply["note"] = ignored.empty()
                        ? json::Value(nullptr)
                        : json::Value(
                              "Server URLs (seed/lorva) are pinned to build profile and cannot be modified at runtime");
    reply["success"] = true;
    co_return json_reply(200, reply);
}

boost::asio::awaitable<http::Response> lang_get(StateRef state, http::Request&) {
    json::Value body = json::Value::object();
    body["default"] = "en";
    body["lang"] = std::string(i18n::current_ui_locale());
    // Null while no language has been stored, even though lang above still names the locale in
    // use.
    body["persisted"] = optional_text(state->config().lang);
    body["supported"] = json::Value::array({"en", "zh"});
    co_return json_reply(200, body);
}

boost::asio::awaitable<http::Response> lang_put(StateRef state, http::Request&, json::Value body) {
    std::string requested = json::json_get_string(body, "lang");
    // Trimming serves this test alone: a missing, empty or blank lang is refused before anything
    // changes, and normalize_lang below gets the text as it was sent.
    if (text::trim_white_space(requested).empty()) {
        json::Value reply = json::Value::object();
        reply["message"] = "missing 'lang' field";
        reply["success"] = false;
        co_return json_reply(200, reply);
    }
    std::string lang(i18n::normalize_lang(requested));
    // The process language switches before the write lock is waited for.
    i18n::set_ui_locale(lang);
    // Copies lang instead of moving it, since the log line and the reply below still read it after
    // the save.
    std::function<void(config::AppConfig&)> change = [&](config::AppConfig& cfg) { cfg.lang = lang; };
    const Result<void> saved = co_await state->update_config(std::move(change));
    if (!saved) co_return json_reply(200, save_failed(saved.error()));
    TLOG_INFO(kTarget, "Language updated", {"lang", lang});
    json::Value reply = json::Value::object();
    reply["lang"] = lang;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::api
