/*
 * Fetches one page of chats and folders from the daemon and turns it into text lines.
 * run_chats_command bounds the options, calls fetch_chat_list, and prints the reply as JSON or
 * through print_chat_list. chat_listing hands the same fetch and render steps to the chat client,
 * so both show a page alike. Missing or mistyped members of a reply become defaults instead of
 * errors, and truncate_chars is a separate helper for shortening text to one line.
 */
#include "tavik/dispatch/chats_cmd.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCliTarget = "tavik::cli";

// A page figure: a non-negative JSON integer, else `fallback`.
std::uint64_t page_figure(const json::Value& reply, std::string_view key, std::uint64_t fallback) {
    if (!reply.is_object()) return fallback;
    auto it = reply.find(key);
    if (it == reply.end()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fallback;
}

// A name that is missing, not text or empty gives "(unnamed)".
std::string listed_name(const json::Value& payload) {
    if (payload.is_object())
        if (auto it = payload.find("name");
            it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return text::terminal_safe(it->get_ref<const std::string&>());
    return "(unnamed)";
}

// Pads to 8 columns on the right, so 42 is followed by six spaces. A longer id is kept whole and
// pushes the name along.
std::string padded_id(std::int64_t id) {
    std::string s = std::to_string(id);
    if (s.size() < 8) s.append(8 - s.size(), ' ');
    return s;
}

// Returns a reference into `object`, or to a shared null that lives as long as the program. The
// caller must keep `object` alive while using the result, so don't pass a temporary.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
    static const json::Value kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// Gives no line for an entry whose kind is missing, not text or unknown, and the caller leaves
// such an entry out.
std::optional<std::string> chat_list_line(const json::Value& entry) {
    const json::Value& kind = member_or_null(entry, "kind");
    if (!kind.is_string()) return std::nullopt;
    const json::Value& pinned = member_or_null(entry, "pinned");
    const std::string mark = pinned.is_boolean() && pinned.get<bool>() ? "  ★pinned" : "";
    if (kind == "CHAT") {
        const json::Value& chat = member_or_null(entry, "chat");
        // Counts and ids that the reply lacks show as 0, so an incomplete chat still gets its
        // line.
        std::string line = "  [C] #" + padded_id(json::integer_member(chat, "id").value_or(0)) + " " +
                           listed_name(chat) + "  (" +
                           std::to_string(json::integer_member(chat, "messageCount").value_or(0)) + " msgs / " +
                           std::to_string(json::integer_member(chat, "branchCount").value_or(0)) + " branches)";
        return line + mark;
    }
    if (kind == "FOLDER") {
        const json::Value& folder = member_or_null(entry, "folder");
        return "  [F] #" + padded_id(json::integer_member(folder, "id").value_or(0)) + " " + listed_name(folder) + mark;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Result<json::Value>> fetch_chat_list(std::uint16_t port, std::int64_t folder_id,
                                                     std::optional<std::string> name, std::optional<bool> pinned,
                                                     std::string order, std::uint32_t page, std::uint32_t size) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("folderId", std::to_string(folder_id));
    // A blank name is no filter, so it is not sent.
    if (name) {
        std::string_view trimmed = text::trim_white_space(*name);
        if (!trimmed.empty()) pairs.emplace_back("name", std::string(trimmed));
    }
    // Three states: unset sends nothing and leaves the choice open, while true and false each ask
    // for one kind.
    if (pinned) pairs.emplace_back("pinned", *pinned ? "true" : "false");
    if (!order.empty()) pairs.emplace_back("orderBy", order);
    // Sent as given: this function sets no bounds, so a caller that needs them must apply them
    // first, as run_chats_command does.
    pairs.emplace_back("page", std::to_string(page));
    pairs.emplace_back("size", std::to_string(size));
    std::string target = daemon_client::with_query("/api/chats/list", pairs);
    // Logged before the request because `target` is moved into it on the next step.
    TLOG_DEBUG(kCliTarget, "GET /api/chats/list", {"url", daemon_client::base_url(port) + target});

    CO_TRY_LET(auto reply, co_await daemon_client::get(port, std::move(target)));
    // The body is read before the status is checked, since the error may take its text from it. A
    // successful reply that is not JSON comes back as null and renders as an empty list.
    json::Value body = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(body, reply.status, "chats list failed", true));
    co_return body;
}

std::string render_chat_list(const json::Value& reply) {
    std::string out;
    const json::Value& items = member_or_null(reply, "items");
    bool any = false;
    if (items.is_array())
        for (const auto& entry : items) {
            // Set for each entry, even one that yields no line, so the "empty" text means that the
            // daemon sent no entries.
            any = true;
            if (auto line = chat_list_line(entry)) out += *line + "\n";
        }
    if (!any) out += i18n::localize("cli.chats.list.empty") + "\n";
    const std::string page = std::to_string(page_figure(reply, "page", 1));
    const std::string pages = std::to_string(page_figure(reply, "totalPages", 1));
    const std::string total = std::to_string(page_figure(reply, "totalElements", 0));
    out += i18n::localize("cli.chats.list.pagination", {{"page", page}, {"total_pages", pages}, {"total", total}});
    out += "\n";
    return out;
}

void print_chat_list(const json::Value& reply) {
    std::string text = render_chat_list(reply);
    // The rendered text ends in a newline and print_line adds its own, so one is dropped to avoid
    // a blank line.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    print_line(text);
}

// Puts the text on one line and keeps at most `max` characters, with "…" added on top when
// something was cut: "héllo" with 2 gives "hé…", while "abc" with 3 stays as it is. The text is
// taken to be UTF-8.
std::string truncate_chars(std::string_view text, std::size_t max) {
    std::string flat(text);
    // Each break becomes one space, so "\r\n" turns into two and both count towards `max`.
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // Count code points by their lead bytes; cut before the lead byte of character max + 1.
    std::size_t count = 0;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so they are neither counted nor used as
        // a place to cut.
        if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
        // Reached only when another character follows the first `max`, so a text of exactly that
        // length gets no "…".
        if (count == max) return flat.substr(0, i) + "…";
        ++count;
    }
    return flat;
}

asio::awaitable<Result<void>> run_chats_command(cli::command::Chats args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    // A page of 0 becomes 1, and the size is kept within 1 to 200: 0 gives 1 and 500 gives 200.
    const std::uint32_t page = std::max<std::uint32_t>(args.page, 1);
    const std::uint32_t size = args.size == 0 ? 1 : std::min<std::uint32_t>(args.size, 200);
    // The command only ever asks for pinned entries, never for unpinned ones only.
    const std::optional<bool> pinned = args.pinned ? std::optional<bool>(true) : std::nullopt;
    CO_TRY_LET(json::Value reply,
               co_await fetch_chat_list(port, args.folder_id, args.name, pinned, args.order, page, size));
    // Comes before the header, so the JSON output has no other text around it.
    if (args.json) {
        print_line(pretty_json(reply));
        co_return Result<void>{};
    }
    print_line(i18n::localize("cli.chats.list.header",
                              {{"folder_id", std::to_string(args.folder_id)}, {"order", args.order}}));
    print_chat_list(reply);
    co_return Result<void>{};
}

chat_client::ChatListing chat_listing() {
    chat_client::ChatListing listing;
    // The lambda is not a coroutine itself: it returns the one from fetch_chat_list, which takes
    // its arguments by value and so keeps them after `q` is gone. Changing those parameters to
    // references would leave them dangling. Page and size pass through unbounded here.
    listing.fetch = [](std::uint16_t port, chat_client::ChatsQuery q) {
        return fetch_chat_list(port, q.folder_id, std::move(q.name), q.pinned, std::move(q.order), q.page, q.size);
    };
    listing.render = [](const json::Value& reply) { return render_chat_list(reply); };
    return listing;
}

}  // namespace tavik::dispatch
