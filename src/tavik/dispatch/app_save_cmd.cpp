/*
 * Uploads a script as a new version of an app and reports the new version's id. run_app_save
 * gathers the target, file name and change summary first, from arguments or prompts, then resolves
 * the app, reads the source and sends it to the daemon in one request. A refusal that carries
 * findings is printed as a list and becomes exit status 1; other failures are returned as errors.
 */
#include "tavik/dispatch/app_save_cmd.hpp"

#include <unistd.h>

#include <cerrno>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// Reads the descriptor directly until read returns 0, the end of input. A read interrupted by a
// signal is repeated, so the text gathered so far is kept.
Result<std::string> read_all_stdin() {
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// "-" stands for standard input, so a file of that name has to be given as "./-".
Result<std::string> read_source(const std::string& file) {
    auto bytes = file == "-" ? read_all_stdin() : io::read_file(file);
    if (!bytes) return bytes;
    // The source is sent as a JSON string, which has to be valid Unicode, so other bytes are
    // refused before a request is built.
    if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

// An argument of blanks counts as missing and leads to the prompt; a given one is returned
// trimmed.
asio::awaitable<Result<std::string>> argument_or_prompt(std::optional<std::string> arg, const char* prompt_key,
                                                        const char* required_key) {
    if (auto given = text::trim_white_space_or_none(arg)) co_return std::move(*given);
    co_return co_await prompt_required(i18n::localize(prompt_key), i18n::localize(required_key));
}

}  // namespace

std::vector<std::string> manifest_findings(const json::Value& reply) {
    std::vector<std::string> out;
    const json::Value* list = find_member(reply, "errors");
    // "details" is consulted only when "errors" is absent or not an array. An empty "errors" array
    // still wins and yields no findings.
    if (!list || !list->is_array()) list = find_member(reply, "details");
    if (!list || !list->is_array()) return out;
    for (const auto& finding : *list)
        if (auto m = string_member(finding, "message")) out.push_back(std::move(*m));
    return out;
}

std::string saved_version_id(const json::Value& reply) {
    const json::Value& version = unwrap_reply(reply, "version");
    // The first key present decides, even if its value is not a string: {"versionId":12,"id":"x"}
    // shows the 12.
    for (const char* key : {"versionId", "id"})
        if (const json::Value* m = find_member(version, key)) return json::display_text(*m);
    return {};
}

asio::awaitable<Result<int>> run_app_save(cli::app_command::Save args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(std::move(args.target)));
    CO_TRY_LET(std::string file, co_await argument_or_prompt(std::move(args.file), "cli.app.save.prompt_file",
                                                             "cli.app.save.file_required"));
    CO_TRY_LET(std::string summary,
               co_await argument_or_prompt(std::move(args.change_summary), "cli.app.save.prompt_change_summary",
                                           "cli.app.save.change_summary_required"));
    // Resolving comes before reading, so an unknown app name ends the command without consuming
    // standard input.
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    CO_TRY_LET(std::string content, read_source(file));
    // Trimming serves this test only; the content is sent with its blanks and line ends as read.
    if (text::trim_white_space(content).empty()) co_return fail("source content is empty");

    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["changeSummary"] = std::move(summary);
    body["content"] = std::move(content);
    CO_TRY_LET(auto reply, co_await daemon_client::put_json(port, "/api/apps/content", body));
    const json::Value answer = reply.json_or_null();
    if (!reply.ok()) {
        auto findings = manifest_findings(answer);
        if (!findings.empty()) {
            std::string joined;
            // The separator goes between findings and not before the first: "a" and "b" become
            // "a", a line feed, then "  - b".
            for (const auto& f : findings) joined += (joined.empty() ? "" : "\n  - ") + text::terminal_safe(f);
            print_error_line(i18n::localize("cli.app.save_manifest_failed", {{"errors", joined}}));
            co_return 1;
        }
        co_return std::unexpected(json_message_error(answer, reply.status, "save failed"));
    }
    print_line(i18n::localize("cli.app.saved", {{"version_id", text::terminal_safe(saved_version_id(answer))}}));
    co_return 0;
}

}  // namespace tavik::dispatch
