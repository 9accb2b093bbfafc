/*
 * Closes a running app instance and removes installed apps by sending requests to the local
 * daemon. run_app_uninstall_command picks between uninstall_one_app and run_app_uninstall, and
 * both send their deletions through uninstall_request. Each of the two shows what it is about to
 * remove and asks before the first deletion, unless `yes` is set. Both get the daemon's port from
 * ensure_daemon first, since the lookups that feed the question already need it. A 404 to a
 * deletion counts as nothing left to remove, not as a failure.
 */
#include "tavik/dispatch/app_run_cmd.hpp"

#include <cstdio>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// The y/N question on standard output; only "y" (any case, blanks around it) confirms. A read
// failure counts as no answer.
bool confirmed(const std::string& question) {
    std::fwrite(question.data(), 1, question.size(), stdout);
    // The question may not end in a line feed, so without the flush it could stay in the buffer
    // while the read below waits for its answer.
    std::fflush(stdout);
    auto answer = read_answer_line();
    const std::string a = text::to_lower(text::trim_white_space(answer ? *answer : std::string()));
    if (a == "y") return true;
    print_line("[已取消]");
    return false;
}

// The store's name of the app; nothing when the lookup fails in any way.
asio::awaitable<std::optional<std::string>> fetch_app_name(std::uint16_t port, const std::string& app_id) {
    auto reply = co_await daemon_client::get(port, id_target("/api/apps/detail", "id", app_id));
    if (!reply || !reply->ok()) co_return std::nullopt;
    co_return string_member(unwrap_reply(reply->json_or_null(), "app"), "name");
}

// Declining the question and a 404 both end in success, so the result does not tell a caller
// whether something was removed.
asio::awaitable<Result<void>> uninstall_one_app(std::optional<std::string> target_arg, bool yes) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(std::move(target_arg)));
    std::string app_id = target;
    std::string name = target;
    // A failed lookup is not an error here: the target as typed then serves as both id and name,
    // and the daemon decides whether it knows that app. This way an app that the store no longer
    // lists can still be removed by its id.
    if (auto resolved = co_await resolve_app_target(port, target)) {
        app_id = std::move(*resolved);
        name = (co_await fetch_app_name(port, app_id)).value_or(app_id);
    }
    // Only the displayed copies pass through terminal_safe; app_id itself goes into the request
    // unchanged.
    if (!yes && !confirmed(i18n::localize("cli.app.uninstall_confirm", {{"name", text::terminal_safe(name)},
                                                                        {"app_id", text::terminal_safe(app_id)}})))
        co_return Result<void>{};
    CO_TRY_LET(auto reply, co_await uninstall_request(port, app_id));
    if (reply.status == 404) {
        print_line(i18n::localize("cli.app.uninstall_not_found", {{"app_id", text::terminal_safe(app_id)}}));
        co_return Result<void>{};
    }
    if (!reply.ok()) {
        const std::string detail = string_member(reply.json_or_null(), "message").value_or("uninstall failed");
        co_return fail(i18n::localize("cli.app.uninstall_failed", {{"detail", detail}}));
    }
    print_line(i18n::localize("cli.app.uninstalled", {{"app_id", text::terminal_safe(app_id)}}));
    co_return Result<void>{};
}

}  // namespace

// The id travels in the JSON body of the DELETE rather than in the URL, so it needs no URL
// escaping. The status is left unchecked, because the callers treat 404 differently from other
// failures.
asio::awaitable<Result<daemon_client::Reply>> uninstall_request(std::uint16_t port, const std::string& app_id) {
    daemon_client::Request req;
    req.method = "DELETE";
    req.target = "/api/py-app/uninstall";
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    req.body = json::write_compact(body);
    co_return co_await daemon_client::send(port, std::move(req));
}

std::int64_t reply_exit_code(const json::Value& reply) {
    const json::Value* m = find_member(reply, "exitCode");
    // This fallback depends on the key being absent, not on its value:
    // {"exitCode":null,"exit_code":7} stays with the null and gives 0.
    if (!m) m = find_member(reply, "exit_code");
    if (!m || !m->is_number_integer()) return 0;
    // is_number_integer is also true for unsigned values, so those above INT64_MAX are sorted out
    // before the signed read. 18446744073709551615 gives 0 here instead of wrapping to -1.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return m->get<std::int64_t>();
}

asio::awaitable<Result<void>> run_app_stop(cli::app_command::Stop args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::string run_id;
    // A blank argument counts as missing and leads to the prompt, just as no argument does.
    if (auto given = text::trim_white_space_or_none(args.run_id)) {
        run_id = std::move(*given);
    } else {
        CO_TRY_LET(run_id, co_await prompt_required(i18n::localize("cli.app.stop.prompt_run_id"),
                                                    i18n::localize("cli.app.stop.run_id_required")));
    }
    json::Value body = json::Value::object();
    body["runId"] = run_id;
    CO_TRY_LET(auto reply, co_await daemon_client::post_json(port, "/api/py-app/close", body));
    const json::Value answer = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(answer, reply.status, "close failed"));
    print_line(i18n::localize("cli.app.run_closed", {{"code", std::to_string(reply_exit_code(answer))}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_app_uninstall_command(cli::app_command::Uninstall args) {
    if (args.all) {
        // Tested before any trimming: a target of blanks is a target too.
        if (args.target && !args.target->empty()) co_return fail(i18n::localize("cli.app.uninstall_conflict"));
        co_return co_await run_app_uninstall(args.yes);
    }
    co_return co_await uninstall_one_app(std::move(args.target), args.yes);
}

asio::awaitable<Result<void>> run_app_uninstall(bool yes) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(auto listed, co_await daemon_client::get(port, "/api/py-app/list"));
    const json::Value body = listed.json_or_null();
    if (!listed.ok()) co_return std::unexpected(json_message_error(body, listed.status, "failed to list local apps"));
    // `entries` points into `body`, so `body` has to stay alive and unchanged until the listing
    // below is done.
    const json::Value* entries = find_member(body, "entries");
    if (!entries || !entries->is_array() || entries->empty()) {
        print_line(i18n::localize("cli.app.uninstall_all_none"));
        co_return Result<void>{};
    }
    // Entries without a string "appId" can't be addressed by a deletion and are left out, so the
    // counts shown later are those of `ids`, not of the daemon's list.
    std::vector<std::string> ids;
    for (const auto& e : *entries)
        if (auto id = string_member(e, "appId")) ids.push_back(std::move(*id));
    for (const auto& id : ids) {
        std::string name = id;
        // The name comes from the first entry with this id; an entry without a string "name" is
        // shown with its id in both columns.
        for (const auto& e : *entries)
            if (string_member(e, "appId") == id) {
                name = string_member(e, "name").value_or(id);
                break;
            }
        print_line("  " + text::terminal_safe(id) + "  " + text::terminal_safe(name));
    }
    if (!yes && !confirmed(i18n::localize("cli.app.uninstall_all_confirm", {{"count", std::to_string(ids.size())}})))
        co_return Result<void>{};
    std::size_t removed = 0;
    // One failed deletion does not stop the rest: it is reported on its own line and left out of
    // `removed`. With three ids of which one is answered with 500, the last line reports 2 of 3.
    for (const auto& id : ids) {
        auto reply = co_await uninstall_request(port, id);
        if (!reply) {
            print_error_line(i18n::localize("cli.app.uninstall_failed", {{"detail", reply.error().message()}}));
            continue;
        }
        // An app that is already gone has reached the wanted state, so 404 counts towards
        // `removed` as well.
        if (reply->ok() || reply->status == 404) {
            print_line(i18n::localize("cli.app.uninstalled", {{"app_id", text::terminal_safe(id)}}));
            ++removed;
            continue;
        }
        const Error why = json_message_error(reply->json_or_null(), reply->status, "uninstall failed");
        print_error_line(i18n::localize("cli.app.uninstall_failed", {{"detail", text::terminal_safe(why.message())}}));
    }
    print_line(i18n::localize("cli.app.uninstall_all_done",
                              {{"success", std::to_string(removed)}, {"total", std::to_string(ids.size())}}));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
