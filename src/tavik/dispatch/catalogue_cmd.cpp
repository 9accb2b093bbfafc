/*
 * Lists the chat models and the chat tools that the daemon offers, as text or as JSON. Both
 * commands make sure a daemon runs, get their reply through fetch_listing, and then either print
 * JSON or hand the data to a render function that builds the whole text. Model filters travel in
 * the query built by models_query, while tools are filtered here after the reply has arrived. The
 * render functions end their text with a newline, which the commands take off before printing.
 */
#include "tavik/dispatch/catalogue_cmd.hpp"

#include <algorithm>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/dispatch/tool_filter.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCatalogueTarget = "tavik::cli";

// Accepts an integer of zero or more, whether the JSON value stores it as unsigned or signed. -1,
// 2.5 and "3" all give the fallback.
std::uint64_t count_member(const json::Value& reply, std::string_view key, std::uint64_t fallback) {
    const json::Value* m = find_member(reply, key);
    if (!m) return fallback;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return fallback;
}

// Joins the strings of an array with commas and skips other entries: ["text",3,"image"] gives
// "text,image". A missing or non-array member gives an empty text.
std::string text_list(const json::Value& model, std::string_view key) {
    std::string out;
    const json::Value* list = find_member(model, key);
    if (!list || !list->is_array()) return out;
    for (const auto& v : *list) {
        if (!v.is_string()) continue;
        if (!out.empty()) out += ',';
        out += v.get<std::string>();
    }
    return out;
}

std::string model_line(const json::Value& model) {
    const std::string id = string_member(model, "id").value_or("?");
    // A missing label and an empty one are treated alike: the id takes its place.
    std::string label = string_member(model, "label").value_or("");
    if (label.empty()) label = id;
    const std::string in = text_list(model, "inputModalities");
    const std::string out = text_list(model, "outputModalities");
    // Left out only when both sides are empty; with inputs alone the arrow still shows, as in
    // "[text→]".
    std::string abilities = in.empty() && out.empty() ? "" : "  [" + in + "→" + out + "]";
    const json::Value* free = find_member(model, "free");
    const bool is_free = free && free->is_boolean() && free->get<bool>();
    // The id is made fit for the terminal before it is padded, so the 48 characters are counted on
    // the text that is shown and the labels line up.
    return "  [M] " + pad_chars(text::terminal_safe(id), 48) + " " + text::terminal_safe(label) +
           text::terminal_safe(abilities) + (is_free ? "  ★free" : "");
}

std::string tool_line(const json::Value& tool) {
    const std::string id = string_member(tool, "id").value_or("?");
    std::string name = string_member(tool, "name").value_or("");
    if (name.empty()) name = id;
    // A tool without a category gets "remote", which is then upper-cased like the others and
    // padded to 8: "[REMOTE  ]".
    const std::string category = text::to_upper(string_member(tool, "category").value_or("remote"));
    const auto description = string_member(tool, "description");
    return "  [" + pad_chars(text::terminal_safe(category), 8) + "] " + pad_chars(text::terminal_safe(id), 32) + " " +
           text::terminal_safe(name) + (description ? "  - " + text::terminal_safe(*description) : "");
}

// GET on the daemon; a failed status becomes the command's error.
asio::awaitable<Result<json::Value>> fetch_listing(std::uint16_t port, std::string target, std::string_view path,
                                                   std::string_view fallback) {
    // `path` is the target without its query and serves as the log text, while the full URL goes
    // into the field. Both views must outlive the request, since `fallback` is read after the
    // suspension; the callers pass literals.
    TLOG_DEBUG(kCatalogueTarget, std::string("GET ") + std::string(path),
               {"url", daemon_client::base_url(port) + target});
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, std::move(target)));
    // Parsed before the status is checked, because the error text may come from the body. A
    // successful reply that is not JSON is passed on as null, not as an error.
    json::Value body = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(body, reply.status, fallback, true));
    co_return body;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> models_query(const cli::command::Models& args) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto add_trimmed = [&](const char* key, const std::optional<std::string>& v) {
        // A filter that is absent or only white space is left out of the query, so it is not sent
        // as an empty value.
        if (!v) return;
        std::string_view t = text::trim_white_space(*v);
        if (!t.empty()) pairs.emplace_back(key, std::string(t));
    };
    add_trimmed("q", args.keyword);
    // Sent only when set: without the option the query says nothing about price, rather than
    // asking for models that are not free.
    if (args.free) pairs.emplace_back("free", "true");
    add_trimmed("inputModalities", args.input_modalities);
    add_trimmed("outputModalities", args.output_modalities);
    // Page and size are sent even at their defaults. A page of 0 becomes 1, and a size of 500
    // becomes 200.
    pairs.emplace_back("page", std::to_string(std::max<std::uint32_t>(args.page, 1)));
    pairs.emplace_back("size", std::to_string(args.size == 0 ? 1 : std::min<std::uint32_t>(args.size, 200)));
    return pairs;
}

std::string render_model_list(const json::Value& reply) {
    std::string out;
    const json::Value* models = find_member(reply, "models");
    // Stays false for a missing list, a non-array and an empty array, so all three give the same
    // "empty" text.
    bool any = false;
    if (models && models->is_array())
        for (const auto& m : *models) {
            any = true;
            out += model_line(m) + "\n";
        }
    if (!any) out += i18n::localize("cli.models.list.empty") + "\n";
    // Printed under an empty list too. Figures that the reply lacks read as page 1 of 1 with a
    // total of 0.
    out += i18n::localize("cli.models.list.pagination",
                          {{"page", std::to_string(count_member(reply, "page", 1))},
                           {"total_pages", std::to_string(count_member(reply, "totalPages", 1))},
                           {"total", std::to_string(count_member(reply, "total", 0))},
                           {"source", text::terminal_safe(string_member(reply, "source").value_or("seed"))}});
    out += "\n";
    return out;
}

std::vector<json::Value> filter_tools_by_keyword(const std::vector<json::Value>& tools, std::string_view keyword) {
    // Lowered once for the whole loop; tool_matches_keyword gets the keyword in this form.
    const std::string lowered = text::to_lower(keyword);
    std::vector<json::Value> kept;
    for (const auto& t : tools)
        if (tool_matches_keyword(lowered, t)) kept.push_back(t);
    return kept;
}

std::string render_tool_list(const std::vector<json::Value>& tools) {
    if (tools.empty()) return i18n::localize("cli.tools.list.empty") + "\n";
    std::string out;
    for (const auto& t : tools) out += tool_line(t) + "\n";
    // Counts the tools passed in, so after a keyword filter the total is that of the matches, not
    // of the daemon's full list.
    out += i18n::localize("cli.tools.list.summary", {{"total", std::to_string(tools.size())}}) + "\n";
    return out;
}

asio::awaitable<Result<void>> run_models_command(cli::command::Models args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::string target = daemon_client::with_query("/api/models/list", models_query(args));
    CO_TRY_LET(json::Value reply,
               co_await fetch_listing(port, std::move(target), "/api/models/list", "models list failed"));
    // Returns before the header is printed, so the output is the JSON alone. It is the daemon's
    // reply with nothing taken out.
    if (args.json) {
        print_line(pretty_json(reply));
        co_return Result<void>{};
    }
    print_line(i18n::localize("cli.models.list.header",
                              {{"keyword", args.keyword.value_or("-")}, {"free", args.free ? "true" : "false"}}));
    std::string text = render_model_list(reply);
    // The text always ends in the newline added after the page line, so it is never empty here.
    // print_line ends the line itself, and keeping both would leave a blank line.
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_tools_command(cli::command::Tools args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(json::Value reply,
               co_await fetch_listing(port, "/api/chat/tools", "/api/chat/tools", "tools list failed"));
    // Stays empty when the reply has no "tools" array, which then reads as an empty list and not
    // as an error.
    std::vector<json::Value> tools;
    if (const json::Value* listed = find_member(reply, "tools"); listed && listed->is_array())
        tools.assign(listed->begin(), listed->end());
    // Applied before the JSON branch, so both forms of output show the same tools. A blank keyword
    // keeps them all.
    if (args.keyword) {
        std::string_view keyword = text::trim_white_space(*args.keyword);
        if (!keyword.empty()) tools = filter_tools_by_keyword(tools, keyword);
    }
    if (args.json) {
        // Built anew from the filtered tools, so other members of the daemon's reply do not
        // appear, unlike in the models command.
        json::Value out = json::Value::object();
        out["tools"] = json::Value(tools);
        print_line(pretty_json(out));
        co_return Result<void>{};
    }
    print_line(i18n::localize("cli.tools.list.header", {{"keyword", args.keyword.value_or("-")}}));
    std::string text = render_tool_list(tools);
    // Both paths of render_tool_list end in a newline, so there is always one to remove.
    text.pop_back();
    print_line(text);
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
