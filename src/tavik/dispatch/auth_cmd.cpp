/*
 * Signs the user in and out and shows who is signed in, with one or two requests to the daemon per
 * command. The login command settles the address first, then the code, then sends both and
 * welcomes the name that read_login_reply finds. The order matters because a missing code is
 * mailed to that address. The first step that fails ends the command with its error.
 */
#include "tavik/dispatch/auth_cmd.hpp"

#include "tavik/build_info.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// The name comes from the account service's profile.
void print_welcome(const char* key, const std::string& user) {
    print_line(i18n::localize(key, {{"user", term::shown(term::Stream::Out, user)}}));
    print_line(i18n::localize("cli.auth.login.success_hint"));
}

// The test sign-in by user id. The daemon has no route for it (nothing defines what the account
// service would sign in with), so a dev or pre build says so instead of asking the daemon and
// reporting the 404 as a failed sign-in.
Result<void> mock_login(bool other_options) {
    // Tested before the build profile, so mixing the sign-in options gives the conflict text in
    // every build. All three paths return an error.
    if (other_options) return fail(i18n::localize("cli.auth.login.dev_login_arg_conflict"));
    if (build::kProfile == "prod")
        return fail(i18n::localize("cli.auth.login.dev_login_not_supported", {{"profile", build::kProfile}}));
    return fail(i18n::localize("cli.auth.login.dev_login_unavailable"));
}

// Asks the daemon to mail a code, then asks the user for it.
asio::awaitable<Result<std::string>> request_code(std::uint16_t port, const std::string& email) {
    // `email` is a reference used across suspensions; it stays valid because run_login_command
    // awaits this call while its own `address` is alive.
    const json::Value body = {{"email", email}};
    CO_TRY_LET(auto reply, co_await daemon_client::post_json(port, "/api/auth/email/code", body));
    // Leaves before the prompt, so nobody is asked for a code when the request for it failed.
    if (!reply.ok()) co_return std::unexpected(text_style_error("cli.auth.login.send_code_failed", reply));
    print_error_line(i18n::localize("cli.auth.login.code_sent", {{"email", email}}));
    co_return co_await prompt_required(i18n::localize("cli.auth.login.prompt_code"),
                                       i18n::localize("cli.auth.login.code_required"));
}

}  // namespace

Result<std::string> read_login_reply(const daemon_client::Reply& reply, const std::string& fallback) {
    // A body that is not JSON becomes null here, which lets both branches below fall back to their
    // default text instead of failing on the parse.
    const json::Value body = reply.json_or_null();
    if (!reply.ok()) {
        std::string error = "unknown error";
        if (body.is_object())
            if (auto it = body.find("error"); it != body.end() && it->is_string()) error = it->get<std::string>();
        return fail(i18n::localize("cli.auth.login.failed", {{"error", error}}));
    }
    // The first key that holds a string wins, so a null username moves on to the email. An empty
    // string still counts as a name.
    if (body.is_object())
        if (auto user = body.find("user"); user != body.end() && user->is_object())
            for (const char* key : {"username", "email", "id"})
                if (auto it = user->find(key); it != user->end() && it->is_string()) return it->get<std::string>();
    // The status has already shown success, so a reply without a usable user is still a sign-in
    // and is welcomed by the fallback.
    return fallback;
}

asio::awaitable<Result<void>> run_login_command(std::optional<std::string> email, std::optional<std::string> code,
                                                std::optional<std::string> user_id) {
    // A blank user id counts as not given. The other two are tested for presence only, so even an
    // empty email option is a conflict. This runs before ensure_daemon, as the refusal needs no
    // daemon.
    if (text::trim_white_space_or_none(user_id)) co_return mock_login(email || code);

    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::string address;
    if (email) {
        address = trimmed(*email);  // an empty address given on purpose is not asked for again
    } else {
        CO_TRY_LET(std::string typed, co_await read_line_prompt(i18n::localize("cli.auth.login.prompt_email")));
        address = std::move(typed);
    }
    // Covers both sources: a blank option and an empty answer at the prompt end here, before any
    // code is requested.
    if (address.empty()) co_return fail(i18n::localize("cli.auth.login.email_required"));

    std::string one_time_code;
    // Unlike the address, a blank code counts as not given and leads to request_code.
    if (auto given = text::trim_white_space_or_none(code)) {
        one_time_code = std::move(*given);
    } else {
        CO_TRY_LET(std::string typed, co_await request_code(port, address));
        one_time_code = std::move(typed);
    }

    const json::Value body = {{"email", address}, {"code", one_time_code}};
    CO_TRY_LET(auto reply, co_await daemon_client::put_json(port, "/api/auth/email/login", body));
    // The typed address is the fallback name. A refused sign-in returns from here, so the welcome
    // is printed only after a successful reply.
    CO_TRY_LET(std::string user, read_login_reply(reply, address));
    print_welcome("cli.auth.login.success", user);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_logout_command(bool all) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(auto reply, co_await daemon_client::post(port, all ? "/api/auth/logout-all" : "/api/auth/logout"));
    if (!reply.ok()) co_return fail(i18n::localize("cli.auth.logout.failed", {{"body", text::quote_body(reply.body)}}));
    print_line(i18n::localize(all ? "cli.auth.logout.all_success" : "cli.auth.logout.success"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_whoami_command() {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, "/api/auth/me"));
    // Being signed out is an answer to this question, not a failure, so the command succeeds. The
    // test must come before the ok() check, which would turn the 401 into an error.
    if (reply.status == 401) {
        print_line(i18n::localize("cli.auth.whoami.not_logged_in"));
        co_return Result<void>{};
    }
    if (!reply.ok()) co_return std::unexpected(text_style_error("cli.auth.whoami.query_failed", reply));
    // Parsed strictly, unlike the sign-in reply: there is no fallback to show, so an unreadable
    // body is an error.
    CO_TRY_LET(json::Value body, reply.json());
    // Stays null when the reply has no "user", and null is then what gets printed.
    json::Value user;
    if (body.is_object())
        if (auto it = body.find("user"); it != body.end()) user = *it;
    print_line(pretty_json(user));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
