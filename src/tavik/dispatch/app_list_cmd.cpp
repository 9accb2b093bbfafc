/*
 * Answers the listing and detail commands by asking the local daemon over HTTP and printing either
 * text or JSON. The list path fetches the store's apps and the local ones together, turns a failed
 * store request into a warning and renders what is left. The show path goes step by step from
 * target to app id to detail, and makes a further request only when the detail carries no version
 * number. The renderers do no I/O: they take JSON values, treat a null one as nothing to show and
 * pass reply text through terminal_safe.
 */
#include "tavik/dispatch/app_list_cmd.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/chats_cmd.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/records/cloud_app_detail.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/terminal_text.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// The fallback passes through terminal_safe too, so callers can append the result to a line as it
// is.
std::string field_or(const json::Value& v, std::string_view key, std::string_view fallback) {
    return text::terminal_safe(string_member(v, key).value_or(std::string(fallback)));
}

// Uses display_text instead of string_member, so the id need not be a JSON string. A missing
// member gives an empty text, which is printed as a blank id and does not fail the listing.
std::string any_id(const json::Value& v, std::string_view key) {
    const json::Value* m = find_member(v, key);
    return m ? json::display_text(*m) : std::string();
}

// Cuts, then cleans, then pads. Padding has to come last, because it must count the characters
// that are really printed or the columns would drift.
std::string cell(std::string_view text, std::size_t width) {
    return pad_chars(text::terminal_safe(truncate_chars(text, width)), width);
}

// Returns copies, so the result does not depend on the lifetime of `local`. A null value or an
// "entries" that is not an array gives an empty vector, which is how a failed local request ends
// up as no local block.
std::vector<json::Value> local_entries(const json::Value& local) {
    const json::Value* entries = find_member(local, "entries");
    if (!entries || !entries->is_array()) return {};
    return std::vector<json::Value>(entries->begin(), entries->end());
}

// The value of the first present of `sources`: a member name, or a JSON pointer when it starts
// with '/'; an empty text or "null" counts as none.
std::optional<std::string> first_id(const json::Value& v, std::initializer_list<std::string_view> sources) {
    if (!v.is_object()) return std::nullopt;
    for (std::string_view source : sources) {
        const json::Value* m = nullptr;
        // front() needs a non-empty text, so callers must not pass an empty source.
        if (source.front() == '/') {
            const json::Value::json_pointer p{std::string(source)};
            // contains comes first because at throws for a path that is absent.
            if (v.contains(p)) m = &v.at(p);
        } else {
            m = find_member(v, source);
        }
        if (!m) continue;
        std::string text = json::display_text(*m);
        // A source that is present but empty ends the search; later sources are not tried. With
        // {"/currentVersion/versionNo", "versionNo"}, an empty nested number gives none even if
        // "versionNo" is "3".
        if (text.empty() || text == "null") return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// The result points into `detail`, which must outlive it. The nested manifest of the current
// version is consulted only when there is no top-level one.
const json::Value* manifest_of(const json::Value& detail) {
    if (const json::Value* m = find_member(detail, "manifest")) return m;
    if (detail.is_object()) {
        const json::Value::json_pointer p{"/currentVersion/manifest"};
        if (detail.contains(p)) return &detail.at(p);
    }
    return nullptr;
}

// A transport error, a bad status and an unreadable body all become "no number": the version is
// one optional line of the output and must not make the command fail.
asio::awaitable<std::optional<std::string>> fetch_version_number(std::uint16_t port, std::string version_id) {
    auto reply = co_await daemon_client::get(port, id_target("/api/apps/version/detail", "id", version_id));
    if (!reply || !reply->ok()) co_return std::nullopt;
    auto body = reply->json();
    if (!body) co_return std::nullopt;
    co_return first_id(unwrap_reply(*body, "version"), {"versionNo"});
}

// The leading space is part of the result, so it can be appended straight to a message.
std::string status_suffix(int status) { return fmt::format(" ({})", text::status_text(status)); }

using Outcome = Result<daemon_client::Reply>;

// Both requests at once; each outcome once both are done.
asio::awaitable<std::pair<Outcome, Outcome>> join_app_list_requests(std::uint16_t port, std::string remote_target) {
    const auto ex = co_await asio::this_coro::executor;
    // Deferred operations start only when the group is awaited, and wait_for_all lets one side
    // finish even if the other fails. An ordinary request failure travels inside its Outcome; e1
    // and e2 are set only when an exception left a coroutine. The completion order is not needed.
    auto [order, e1, remote, e2, local] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, daemon_client::get(port, std::move(remote_target)), asio::deferred),
            asio::co_spawn(ex, daemon_client::get(port, "/api/py-app/list"), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    co_return std::pair<Outcome, Outcome>{std::move(remote), std::move(local)};
}

}  // namespace

// Items without an "appId" text are skipped and duplicates collapse into one entry.
std::set<std::string> collect_app_id_set(const std::vector<json::Value>& items) {
    std::set<std::string> ids;
    for (const auto& item : items)
        if (auto id = string_member(item, "appId")) ids.insert(std::move(*id));
    return ids;
}

// Each path returns text that ends in a newline, and run_app_list relies on this when it removes
// the last character. An empty store block still shows its header and "(none)", while an empty
// local block is left out entirely.
std::string render_app_list(const json::Value& remote, const json::Value& local) {
    const auto items = store_list_items(remote);
    const auto entries = local_entries(local);
    if (items.empty() && entries.empty()) return i18n::localize("cli.app.list_empty") + "\n";
    const auto installed = collect_app_id_set(entries);
    std::string out = i18n::localize("cli.app.list_header_remote") + "\n";
    if (items.empty()) out += "  (none)\n";
    for (const auto& item : items) {
        const std::string id = any_id(item, "id");
        // The store's "id" is matched as text against the "appId" of the local entries. The
        // emptiness test only saves a lookup.
        const bool is_installed = !installed.empty() && installed.contains(id);
        // "[remote]" is padded to the 11 characters of "[installed]", and "[local]" below is
        // spaced to match, so the # signs line up in both blocks.
        out += "  " + std::string(is_installed ? "[installed]" : "[remote]   ") + " #" + cell(id, 8) + " " +
               cell(string_member(item, "name").value_or("(unnamed)"), 32) +
               " status=" + field_or(item, "status", "UNKNOWN") + "\n";
    }
    if (!entries.empty()) {
        out += i18n::localize("cli.app.list_header_local") + "\n";
        for (const auto& entry : entries) {
            // Stays "?" unless the entry has a text at /installStatus/kind.
            std::string state = "?";
            const json::Value::json_pointer p{"/installStatus/kind"};
            if (entry.is_object() && entry.contains(p) && entry.at(p).is_string())
                state = entry.at(p).get<std::string>();
            out += "  [local]     #" + cell(string_member(entry, "appId").value_or(""), 8) + " " +
                   cell(string_member(entry, "name").value_or("(unnamed)"), 32) +
                   " v=" + field_or(entry, "versionId", "?") + " install=" + text::terminal_safe(state) + "\n";
        }
    }
    return out;
}

// Name, type and status lines are always written, with a fallback; description, version, versionId
// and manifest appear only when there is something to show. The looked-up number is used only if
// the detail itself has none.
std::string render_app_detail(const json::Value& detail, const std::optional<std::string>& looked_up_version_no) {
    std::string out = "App #" + text::terminal_safe(any_id(detail, "id")) + "\n";
    out += "  name       : " + field_or(detail, "name", "(unnamed)") + "\n";
    out += "  type       : " + field_or(detail, "type", "?") + "\n";
    out += "  status     : " + field_or(detail, "status", "?") + "\n";
    if (auto description = string_member(detail, "description"); description && !description->empty())
        out += "  description: " + text::terminal_safe(truncate_chars(*description, 200)) + "\n";
    auto version_no = first_id(detail, {"/currentVersion/versionNo", "currentVersionNo", "versionNo"});
    if (!version_no) version_no = looked_up_version_no;
    if (version_no) out += "  version    : v" + text::terminal_safe(*version_no) + "\n";
    // The same lookup kind as in run_app_show, so the id printed here is the one whose number was
    // fetched there.
    if (auto version_id = records::app_version_id(detail, records::kShowVersion))
        out += "  versionId  : " + text::terminal_safe(*version_id) + "\n";
    const json::Value* manifest = manifest_of(detail);
    if (manifest && !manifest->is_null()) {
        out += "  manifest:\n";
        // The fixed list sets the order of the lines and leaves other manifest keys out. The
        // longest key, "dependencies", has 12 characters and fits the 14-wide column.
        for (const char* key :
             {"routable", "standalone", "hooks", "permissions", "dependencies", "triggers", "hosts", "minRequired"})
            if (const json::Value* m = find_member(*manifest, key))
                out += "    " + pad_chars(key, 14) + ": " + text::terminal_safe(json::write_compact(*m)) + "\n";
    }
    return out;
}

// Only a failure to get the daemon running is returned as an error. A failed list request leaves
// its side null and the command still succeeds with the other side.
asio::awaitable<Result<void>> run_app_list(cli::app_command::List args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("page", std::to_string(args.page));
    pairs.emplace_back("size", std::to_string(args.size));
    // An empty filter counts as not given, so the query never carries a bare "statuses" or
    // "keywords".
    if (args.statuses && !args.statuses->empty()) pairs.emplace_back("statuses", *args.statuses);
    if (args.keywords && !args.keywords->empty()) pairs.emplace_back("keywords", *args.keywords);
    auto [remote_reply, local_reply] = co_await join_app_list_requests(
        port, daemon_client::with_query("/api/apps/list", pairs));

    // Starts as JSON null and stays so in each failing branch; the text output then shows "(none)"
    // or the empty-list message, and the JSON output shows null.
    json::Value remote;
    if (!remote_reply) {
        print_error_line("[warn] remote list error: " + remote_reply.error().message());
    } else if (remote_reply->ok()) {
        remote = remote_reply->json_or_null();
    } else if (remote_reply->status == 401) {
        print_error_line(i18n::localize("cli.app.list_offline"));
    } else {
        const json::Value body = remote_reply->json_or_null();
        print_error_line("[warn] remote list failed: " +
                         text::terminal_safe(string_member(body, "message").value_or("list failed")) +
                         status_suffix(remote_reply->status));
    }
    json::Value local = local_reply ? local_reply->json_or_null() : json::Value();

    if (args.json) {
        // Moving both values out is fine here because this branch returns before the text
        // rendering would read them.
        json::Value both = json::Value::object();
        both["local"] = std::move(local);
        both["remote"] = std::move(remote);
        print_line(pretty_json(both));
        co_return Result<void>{};
    }
    std::string text = render_app_list(remote, local);
    // pop_back needs a non-empty text; render_app_list guarantees one with a final newline.
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

// Each step needs the result of the one before, so the first failure ends the command, unlike in
// run_app_list.
asio::awaitable<Result<void>> run_app_show(cli::app_command::Show args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(std::move(args.target)));
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, id_target("/api/apps/detail", "id", app_id)));
    // Read before the status check, because an error reply may carry its own "message" to show.
    const json::Value body = reply.json_or_null();
    if (!reply.ok()) {
        co_return fail(string_member(body, "message").value_or("show failed") + status_suffix(reply.status));
    }
    const json::Value& detail = unwrap_reply(body, "app");
    // The JSON output is the detail as received, so it returns before the version lookup and costs
    // no extra request.
    if (args.json) {
        print_line(pretty_json(detail));
        co_return Result<void>{};
    }
    std::optional<std::string> version_no;
    // These sources must match those in render_app_detail. If they differed, a number could be
    // fetched and then ignored, or be missing without a lookup. A failed lookup just leaves the
    // version line out.
    if (!first_id(detail, {"/currentVersion/versionNo", "currentVersionNo", "versionNo"}))
        if (auto version_id = records::app_version_id(detail, records::kShowVersion))
            version_no = co_await fetch_version_number(port, *version_id);
    std::string text = render_app_detail(detail, version_no);
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
