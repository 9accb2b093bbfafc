/*
 * Lists an app's versions, shows one of them and rolls an app back to a chosen one. The two
 * reading commands fetch through get_selected, which strips the reply's envelope, and then print
 * either the JSON or the text of a render function. The render functions are kept apart from the
 * requests and work on the JSON alone, passing the values they show through terminal_safe.
 * Rollback asks for confirmation before its request, unless `yes` is set.
 */
#include "tavik/dispatch/app_version_cmd.hpp"

#include <time.h>

#include <cstdio>

#include <fmt/format.h>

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

// The first of `keys` that the object has, present at all (whatever its value).
const json::Value* first_present(const json::Value& v, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (const json::Value* m = find_member(v, key)) return m;
    return nullptr;
}

// A missing, null or empty "versionNo" counts as no number, and each renderer then picks its own
// substitute: "v?" in the list, the id in the detail heading.
std::optional<std::string> version_number(const json::Value& record) {
    const json::Value* m = find_member(record, "versionNo");
    if (!m) return std::nullopt;
    std::string text = json::display_text(*m);
    if (text.empty() || text == "null") return std::nullopt;
    return text;
}

std::string version_id_of(const json::Value& record) {
    const json::Value* m = first_present(record, {"id", "versionId"});
    return m ? json::display_text(*m) : std::string();
}

// The records are either the selected value itself or an array inside it, as in a paged reply. The
// returned pointer refers into `selected` and is valid only as long as that is.
const json::Value* version_records(const json::Value& selected) {
    if (selected.is_array()) return &selected;
    for (const char* key : {"content", "records"})
        if (const json::Value* m = find_member(selected, key); m && m->is_array()) return m;
    return nullptr;
}

std::string ascii_lower_trimmed(std::string_view s) {
    std::string out(text::trim_white_space(s));
    // Only A to Z are changed, so the bytes of other UTF-8 characters stay as they are, whatever
    // the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// `member` and `fallback` are views kept across the await, so the texts behind them must outlive
// the coroutine; the callers pass literals.
asio::awaitable<Result<json::Value>> get_selected(std::uint16_t port, std::string target, std::string_view member,
                                                  std::string_view fallback) {
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, std::move(target)));
    json::Value body = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(body, reply.status, fallback));
    // The selected part is copied into a value of its own, because `body` ends with this
    // coroutine.
    co_return json::Value(unwrap_reply(body, member));
}

}  // namespace

std::string version_summary_text(const json::Value& record) {
    // The first key present decides: with {"changeSummary":null,"message":"x"} the summary is
    // empty, not "x".
    const json::Value* m = first_present(record, {"changeSummary", "message", "description"});
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Strings are shown as they came, integers are read as milliseconds since 1970 and shown in local
// time, and whatever can't be shown as a date becomes "?".
std::string format_local_timestamp(const json::Value* value) {
    if (!value) return "?";
    if (value->is_string()) {
        const auto& s = value->get_ref<const std::string&>();
        return s.empty() ? "?" : s;
    }
    std::int64_t ms = 0;
    // Tested first because is_number_integer also holds for unsigned values, and one above
    // INT64_MAX would turn negative in the signed read.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return "?";
        ms = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        ms = value->get<std::int64_t>();
    } else {
        return "?";
    }
    std::int64_t secs = ms / 1000;
    // Division rounds towards zero, which is one second too late for a negative time with a
    // remainder: -1500 ms gives -1 and a remainder of -500, so it becomes -2. -2000 ms has no
    // remainder and stays -2.
    if (ms % 1000 < 0) --secs;  // towards minus infinity
    // Beyond the years a calendar covers (about ±262,000) there is no date to show.
    constexpr std::int64_t kLimit = 262'000LL * 366 * 86'400;
    if (secs > kLimit || secs < -kLimit) return "?";
    const time_t t = static_cast<time_t>(secs);
    struct tm local {};
    if (!::localtime_r(&t, &local)) return "?";
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0) return "?";
    return buf;
}

// The text ends in a line feed in both cases, which run_app_versions relies on when it removes the
// last character.
std::string render_version_list(const std::string& app_id, const json::Value& selected) {
    const json::Value* records = version_records(selected);
    if (!records || records->empty()) return i18n::localize("cli.app.versions_empty") + "\n";
    std::string out = "Versions of app #" + text::terminal_safe(app_id) + ":\n";
    for (const auto& r : *records) {
        const std::string label = "v" + version_number(r).value_or("?");
        // Padding is applied after terminal_safe, so the column width is measured on the text that
        // is really shown.
        out += "  " + pad_chars(text::terminal_safe(label), 6) +
               " id=" + pad_chars(text::terminal_safe(version_id_of(r)), 8) + " " +
               text::terminal_safe(format_local_timestamp(first_present(r, {"createdAt", "createTime"}))) + "  " +
               text::terminal_safe(version_summary_text(r)) + "\n";
    }
    return out;
}

std::string render_version_detail(const json::Value& version, const std::string& requested_id) {
    const auto number = version_number(version);
    // The id the user asked for stands in only when the record has neither key.
    std::string id = first_present(version, {"id", "versionId"}) ? version_id_of(version) : requested_id;
    id = text::terminal_safe(id);
    std::string out = number ? "Version v" + text::terminal_safe(*number) + "\n" : "Version (id: " + id + ")\n";
    out += "  id       : " + id + "\n";
    out += "  createdAt: " +
           text::terminal_safe(format_local_timestamp(first_present(version, {"createdAt", "createTime"}))) + "\n";
    if (auto summary = version_summary_text(version); !summary.empty())
        out += "  message  : " + text::terminal_safe(summary) + "\n";
    if (auto content = string_member(version, "content")) {
        out += "  content (first 20 lines):\n";
        std::string_view rest = *content;
        for (int n = 1; n <= 20 && !rest.empty(); ++n) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // A carriage return is dropped only as part of a CRLF line end; on a last line without
            // a line feed it belongs to the content.
            if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            out += "    " + pad_chars_left(std::to_string(n), 3) + "│ " + text::terminal_safe(line) + "\n";
            // A last line without a line feed leaves `rest` empty, which ends the loop.
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    return out;
}

asio::awaitable<Result<void>> run_app_versions(cli::app_command::Versions args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(std::move(args.target)));
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    CO_TRY_LET(json::Value selected, co_await get_selected(port, id_target("/api/apps/version/list", "appId", app_id),
                                                           "versions", "list versions failed"));
    std::string text = args.json ? pretty_json(selected) + "\n" : render_version_list(app_id, selected);
    // Both forms end in a line feed, so the text is never empty here and exactly that character is
    // removed before print_line.
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_app_version_show(cli::app_command::VersionShow args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::string version_id;
    if (auto given = text::trim_white_space_or_none(args.version_id)) {
        version_id = std::move(*given);
    } else {
        CO_TRY_LET(version_id, co_await prompt_required(i18n::localize("cli.app.version_show.prompt_id"),
                                                        i18n::localize("cli.app.version_show.id_required")));
    }
    CO_TRY_LET(json::Value version, co_await get_selected(port, id_target("/api/apps/version/detail", "id", version_id),
                                                          "version", "show version failed"));
    // version_id is passed along for replies that carry no id of their own.
    std::string text = args.json ? pretty_json(version) + "\n" : render_version_detail(version, version_id);
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_app_rollback(cli::app_command::Rollback args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(std::move(args.target)));
    std::string version_id;
    if (auto given = text::trim_white_space_or_none(args.version)) {
        version_id = std::move(*given);
    } else {
        CO_TRY_LET(version_id, co_await prompt_required(i18n::localize("cli.app.rollback.prompt_version"),
                                                        i18n::localize("cli.app.rollback.version_required")));
    }
    // Both values are asked for before the name is resolved, and resolving comes before the
    // confirmation, so the user is not asked to confirm a rollback of an app that can't be found.
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    if (!args.yes) {
        const std::string question = i18n::localize("cli.app.confirm_rollback", {{"version_id", version_id}}) + " ";
        std::fwrite(question.data(), 1, question.size(), stdout);
        // The question ends in a blank and not in a line feed, so it has to be flushed to be
        // visible before the read waits.
        std::fflush(stdout);
        // A failed read ends the command with its error instead of counting as a refusal; either
        // way no rollback is sent.
        CO_TRY_LET(std::string answer, read_answer_line());
        const std::string a = ascii_lower_trimmed(answer);
        // Anything but "y" or "yes", an empty line included, cancels, and cancelling ends in
        // success.
        if (a != "y" && a != "yes") {
            print_line("Cancelled.");
            co_return Result<void>{};
        }
    }
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["versionId"] = version_id;
    CO_TRY_LET(auto reply, co_await daemon_client::put_json(port, "/api/apps/version/rollback", body));
    if (!reply.ok())
        co_return std::unexpected(json_message_error(reply.json_or_null(), reply.status, "rollback failed"));
    print_line(i18n::localize("cli.app.version_rolled_back", {{"version_id", version_id}}));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
