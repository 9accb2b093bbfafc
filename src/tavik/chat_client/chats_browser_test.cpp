/*
 * Drives `/chats` against a scripted listing instead of a daemon. A command goes through
 * `Browser::run` into `run_slash_chats`, whose fetches land in `asked` and are answered from
 * `reply` or `fails`. The browse state lives in the Browser and carries over from one command to
 * the next, so the steps within a test depend on their order. The checks compare the printed text,
 * the queries sent and the state left behind.
 */
#include "tavik/chat_client/chats_browser.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::chat_client {
namespace {

namespace asio = boost::asio;

struct Browser {
    // A query is recorded before the failure is decided, so failed fetches count too; an unchanged
    // size proves that a command was answered without fetching.
    std::vector<ChatsQuery> asked;
    // An empty object reports neither `totalPages` nor `page`, which leaves the page count
    // unknown.
    json::Value reply = json::Value::object();
    bool fails = false;
    ChatsBrowseState state = ChatsBrowseState::start(0);
    // The session's folder, kept apart from `state.folder_id` so that a test can make the two
    // differ.
    std::int64_t folder = 0;
    term::StringSink out, err;

    // The fetch lambda holds `this`, so the listing must not outlive the Browser; `run` builds a
    // fresh one for its own call.
    ChatListing listing() {
        ChatListing l;
        l.fetch = [this](std::uint16_t, ChatsQuery q) -> asio::awaitable<Result<json::Value>> {
            asked.push_back(q);
            if (fails) co_return fail("daemon away");
            co_return reply;
        };
        l.render = [](const json::Value&) { return std::string("  [C] #1 entry\n"); };
        return l;
    }
    // What one command printed on standard output.
    std::string run(std::string arg) {
        // Only `out` is emptied for each command; `err` keeps collecting over the whole test.
        out.text.clear();
        ChatListing l = listing();
        test_support::run_task(run_slash_chats(std::move(arg), state, folder, 1, l, out, err));
        return out.text;
    }
};

TEST(ChatsBrowser, SearchForm) {
    Browser b;
    b.folder = 4;
    // The double space collapses in the name, the options leave it, and the lower-case order value
    // comes out in upper case.
    EXPECT_EQ(b.run("budget  report --pinned --order earliest"),
              "· chats list (folderId=4, order=EARLIEST)\n  [C] #1 entry\n"
              "hint: /chats next | /chats prev | /chats page <N> to paginate\n");
    ASSERT_EQ(b.asked.size(), 1u);
    EXPECT_EQ(b.asked[0].name, "budget report");
    EXPECT_EQ(b.asked[0].pinned, true);
    EXPECT_EQ(b.asked[0].order, "EARLIEST");
    EXPECT_EQ(b.asked[0].page, 1u);
    EXPECT_EQ(b.asked[0].size, 50u);

    // Each of these is refused before a fetch. Option names are case-sensitive, though the order's
    // value is not.
    struct Case {
        const char* arg;
        const char* line;
    } refused[] = {
        {"--order newest", "invalid order 'newest', expected: DEFAULT | EARLIEST\n"},
        {"x --limit 5", "unknown command: --limit; type /help\n"},
        {"--", "unknown command: --; type /help\n"},
        {"--ORDER default", "unknown command: --ORDER; type /help\n"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(b.run(c.arg), c.line) << c.arg;
        EXPECT_EQ(b.asked.size(), 1u) << c.arg;
    }
    EXPECT_EQ(b.state.name, "budget report");  // the last search stays in force

    // A new search replaces the whole filter: the name, pinned flag and order of the first one are
    // gone, not inherited.
    b.run("--order");  // a last --order is ignored
    // Only words with two leading dashes are taken as options; a single dash belongs to the search
    // text.
    b.run("- -x");
    ASSERT_EQ(b.asked.size(), 3u);
    EXPECT_EQ(b.asked[1].order, "DEFAULT");
    EXPECT_EQ(b.asked[1].name, std::nullopt);
    EXPECT_EQ(b.asked[1].pinned, std::nullopt);
    EXPECT_EQ(b.asked[2].name, "- -x");
}

TEST(ChatsBrowser, PagingForms) {
    Browser b;
    b.run("next");  // total pages unknown: every next advances
    ASSERT_EQ(b.asked.size(), 1u);
    EXPECT_EQ(b.asked[0].page, 2u);

    b.reply = {{"totalPages", 3}, {"page", 1}};
    b.run("");
    EXPECT_EQ(b.state.total_pages, 3u);
    // The rows share one state and must stay in this order: the page goes 1, 2, 3, stays at 3 on
    // the refused `n`, drops to 2, then returns to 1 with the new search. `page` is the state
    // after the command, so a refusal must leave it where it was.
    struct Case {
        const char* arg;
        const char* line;  // "" when a page is fetched
        std::uint32_t page;
    } cases[] = {
        {"page 4", "invalid page '4', expected 1..3\n", 1},
        {"page 0", "invalid page '0', expected 1..3\n", 1},
        {"PAGE X", "invalid page 'x', expected 1..3\n", 1},
        {"page", "invalid page '', expected 1..3\n", 1},
        {"page -1", "invalid page '-1', expected 1..3\n", 1},
        {"prev", "· already at the first page\n", 1},
        {"Page  +2", "", 2},
        {"NEXT", "", 3},
        {"n", "· already at the last page\n", 3},
        {"p", "", 2},
        {"pages", "", 1},  // not a paging form: a search for "pages"
    };
    for (const auto& c : cases) {
        std::size_t before = b.asked.size();
        b.reply = {{"totalPages", 3}};  // the page as asked
        std::string printed = b.run(c.arg);
        if (*c.line) {
            EXPECT_EQ(printed, c.line) << c.arg;
            EXPECT_EQ(b.asked.size(), before) << c.arg;
        } else {
            EXPECT_EQ(b.asked.size(), before + 1) << c.arg;
        }
        EXPECT_EQ(b.state.page, c.page) << c.arg;
    }
    EXPECT_EQ(b.asked.back().name, "pages");
}

TEST(ChatsBrowser, FoldersAndFailures) {
    Browser b;
    b.folder = 2;
    b.run("trip");
    b.folder = 9;  // the session moved on without /cd resetting the state
    b.run("next");
    EXPECT_EQ(b.asked.back().folder_id, 2);  // paging stays in the searched folder
    EXPECT_EQ(b.asked.back().name, "trip");

    // A fresh state has not listed anything, so `next` takes the session's folder 9 rather than
    // the 0 stored in the state.
    b.state = ChatsBrowseState::start(0);  // as /cd leaves it
    b.run("next");
    EXPECT_EQ(b.asked.back().folder_id, 9);
    EXPECT_EQ(b.asked.back().page, 2u);

    b.fails = true;
    b.run("next");
    EXPECT_EQ(b.err.text, "failed to fetch chats list: daemon away\n");
    EXPECT_EQ(b.state.page, 3u);  // the page stays advanced
    // Page 3 never arrived, yet `next` counts on from it and asks for 4.
    b.run("next");
    EXPECT_EQ(b.asked.back().page, 4u);
}

}  // namespace
}  // namespace tavik::chat_client
