/*
 * Carries out /chats: its argument either moves through the current listing or starts a new one
 * from filter words. Both ways change the ChatsBrowseState and end in fetch_and_print, which
 * builds the query from it and stores the reply's page numbers back into it. The state is the
 * caller's and carries the position and filters from one command to the next. Input that is
 * refused prints a line and returns without a fetch.
 */
#include "tavik/chat_client/chats_browser.hpp"

#include <limits>
#include <vector>

#include "tavik/i18n/localize.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/numbers.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

void say_chats(term::Sink& to, const std::string& line) {
    (void)to.write(line + "\n");  // a closed stream leaves the command nothing to do
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

// Only a to z change, so the bytes of multi-byte UTF-8 characters pass through and the length
// stays the same.
std::string ascii_uppered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The reply's non-negative integer `key`, its low 32 bits.
std::optional<std::uint32_t> page_number(const json::Value& reply, const char* key) {
    // The key is tested first because operator[] on a const value cannot add a missing one. Of the
    // values below, 4294967297 would come out as 1, while -1 and 2.0 give nothing.
    if (!reply.is_object() || !reply.contains(key)) return std::nullopt;
    const json::Value& v = reply[key];
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
}

asio::awaitable<void> fetch_and_print(ChatsBrowseState& state, std::uint16_t port, const ChatListing& listing,
                                      term::Sink& out, term::Sink& err) {
    // The query holds copies of the filters, so moving it away leaves the state whole for the next
    // page.
    ChatsQuery q{state.folder_id, state.name, state.pinned, state.order, state.page, state.page_size};
    auto fetching = listing.fetch(port, std::move(q));
    auto reply = co_await std::move(fetching);
    if (!reply) {
        std::string why = reply.error().message();
        say_chats(err, i18n::localize("cli.chat.interactive.chats_failed", {{"error", term::shown(err, why)}}));
        co_return;
    }
    // The daemon's numbers win over the requested ones, so the next step counts from the page it
    // reports. A number missing from the reply leaves the old one in place.
    if (auto total = page_number(*reply, "totalPages")) state.total_pages = *total;
    if (auto page = page_number(*reply, "page")) state.page = *page;
    say_chats(out, i18n::localize("cli.chats.list.header",
                                  {{"folder_id", std::to_string(state.folder_id)}, {"order", state.order}}));
    (void)out.write(listing.render(*reply));  // as above
    say_chats(out, i18n::localize("cli.chat.interactive.chats_pagination_hint"));
}

// Expects lowered text. A bare "page" or "page two" is still paging and ends in the invalid-page
// note, whereas "pages" or "next week" falls through and becomes a name search.
bool is_paging(std::string_view lower) {
    if (lower == "n" || lower == "next" || lower == "p" || lower == "prev" || lower == "page") return true;
    return lower.starts_with("page ");
}

}  // namespace

asio::awaitable<void> run_slash_chats(std::string argument, ChatsBrowseState& state, std::int64_t session_folder,
                                      std::uint16_t port, const ChatListing& listing, term::Sink& out,
                                      term::Sink& err) {
    std::string_view arg = text::trim_white_space(argument);
    const std::string lower = ascii_lowered(arg);
    if (is_paging(lower)) {
        // Until a listing has been made, paging follows the session's folder; afterwards it stays
        // in the folder that was listed, even if the session has moved on.
        if (!state.listed) state.folder_id = session_folder;
        if (lower == "n" || lower == "next") {
            // A total of 0 stands for not known and sets no upper limit; on page 3 of 3 the step
            // is refused.
            if (state.total_pages != 0 && state.page >= state.total_pages) {
                say_chats(out, i18n::localize("cli.chat.interactive.chats_already_last"));
                co_return;
            }
            // At the largest value the page stays put instead of wrapping to 0.
            if (state.page < std::numeric_limits<std::uint32_t>::max()) ++state.page;
        } else if (lower == "p" || lower == "prev") {
            // Covers 0 as well as 1, so the unsigned decrement below cannot wrap and never lands
            // under page 1.
            if (state.page < 2) {
                say_chats(out, i18n::localize("cli.chat.interactive.chats_already_first"));
                co_return;
            }
            --state.page;
        } else {
            // Both forms that get here begin with the four letters of "page", so the cut is within
            // range: "page  7" leaves "7".
            std::string number(text::trim_white_space(std::string_view(lower).substr(4)));
            auto n = text::parse_unsigned32(number);
            const std::string total = std::to_string(state.total_pages);
            if (!n || *n < 1 || (state.total_pages != 0 && *n > state.total_pages)) {
                say_chats(out, i18n::localize("cli.chat.interactive.chats_page_invalid",
                                              {{"value", n ? std::to_string(*n) : number}, {"total", total}}));
                co_return;
            }
            state.page = *n;
        }
        co_await fetch_and_print(state, port, listing, out, err);
        co_return;
    }

    // The filters are gathered in locals and stored only after the last word is accepted, so a bad
    // option leaves the earlier listing and its page as they were.
    std::string order = "DEFAULT";
    std::optional<bool> pinned;
    std::vector<std::string_view> name_words;
    // The words are views into `argument`, which the coroutine owns by value, so they stay valid
    // while it runs.
    std::vector<std::string_view> words = text::split_white_space(arg);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w == "--order") {
            if (i + 1 == words.size()) continue;  // a last "--order" has no value and is ignored
            // The next word is taken as the value whatever it looks like: "--order --pinned" is
            // refused as a bad order.
            std::string_view value = words[++i];
            std::string upper = ascii_uppered(value);
            if (upper != "DEFAULT" && upper != "EARLIEST") {
                say_chats(out,
                          i18n::localize("cli.chat.interactive.chats_order_invalid", {{"value", std::string(value)}}));
                co_return;
            }
            order = std::move(upper);
        } else if (w == "--pinned") {
            pinned = true;
        } else if (w.size() >= 2 && w.starts_with("--")) {
            say_chats(out, i18n::localize("cli.chat.interactive.unknown_command", {{"cmd", std::string(w)}}));
            co_return;
        } else {
            name_words.push_back(w);
        }
    }
    // A new listing replaces every filter, so a plain /chats also drops an earlier name, pin and
    // order. The page size is kept.
    state.folder_id = session_folder;
    state.name.reset();
    if (!name_words.empty()) {
        std::string name;
        // Words are joined by single spaces, whatever separated them: "foo --pinned   bar"
        // searches for "foo bar".
        for (std::size_t i = 0; i < name_words.size(); ++i) name += (i ? " " : "") + std::string(name_words[i]);
        state.name = std::move(name);
    }
    state.pinned = pinned;
    state.order = std::move(order);
    state.page = 1;
    state.listed = true;
    co_await fetch_and_print(state, port, listing, out, err);
}

}  // namespace tavik::chat_client
