/*
 * Runs ChatExtrasClient against a local HTTP peer and checks both what it sends and what it makes
 * of the replies. Each test gives the peer a handler, builds a client on its own io_context and
 * drives that context until the spawned coroutines are done, so calls make progress only inside
 * io.run(). The first two tests start overlapping name lookups and count the requests that reached
 * the peer, to pin down sharing, caching and failure. The last one walks a table of calls and
 * compares method, target and body exactly.
 */
#include "tavik/seed/chat_extras.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/test_support/http_peer.hpp"

namespace tavik::seed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A client of the peer; the device headers do not matter here.
ChatExtrasClient client_of(asio::io_context& io, const test_support::Peer& peer) {
    auto http = net::HttpClient::create(io.get_executor(), {.no_proxy = true});
    return ChatExtrasClient(SeedRestClient(peer.url(""), "tok", DeviceContext::collect("CLI"), std::move(http)));
}

// `data` is spliced in unquoted, so it must itself be JSON text: "[]" gives
// {"success":true,"data":[]}. A delay holds the reply back, which keeps a request in flight while
// other calls arrive.
test_support::Reply envelope_reply(const std::string& data, std::chrono::milliseconds delay = 0ms) {
    test_support::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"success":true,"data":)" + data + "}";
    r.delay = delay;
    return r;
}

// The chat id of a branch-names request target ("/kelm/user/chat/branch/names?chatId=42").
std::string chat_of(const test_support::Seen& seen) { return seen.target.substr(seen.target.rfind('=') + 1); }

// The prefix ends in '?', so requests to other branch endpoints are not counted.
std::size_t names_requests(const test_support::Peer& peer) {
    std::size_t n = 0;
    for (const auto& s : peer.seen()) n += s.target.starts_with("/kelm/user/chat/branch/names?") ? 1 : 0;
    return n;
}

// Runs `count` list_branch_names calls per chat at once; the outcomes in start order.
std::vector<std::string> burst(asio::io_context& io, const ChatExtrasClient& client,
                               const std::vector<std::int64_t>& chats, int count) {
    std::vector<std::string> out;
    // Each coroutine gets an index and not a reference to its string, because later emplace_back
    // calls may move the strings. The lambda and `out` are used by reference, which holds only
    // because io.run() below finishes the coroutines before burst returns.
    auto one = [&](std::int64_t chat, std::size_t slot) -> asio::awaitable<void> {
        auto names = co_await client.list_branch_names(chat);
        // Success, an empty list and failure all become one string, so a test can compare outcomes
        // directly.
        out[slot] = names ? (names->empty() ? "[]" : names->front().name) : names.error().display();
    };
    for (std::int64_t chat : chats)
        for (int i = 0; i < count; ++i) {
            out.emplace_back();
            asio::co_spawn(io, one(chat, out.size() - 1), asio::detached);
        }
    // An io_context that ran out of work stays stopped, and run() would then return at once. The
    // restart lets a test call burst again on the same context.
    io.restart();
    io.run();
    return out;
}

TEST(ChatExtrasClient, ConcurrentNameLookupsShareOneFetchPerChat) {
    test_support::Peer peer([](const test_support::Seen& seen) {
        std::string chat = chat_of(seen);
        // The 200ms delay keeps the first fetch of a chat open while its other nine callers
        // arrive. The name is made from the requested id, so an answer given to the wrong chat
        // would show.
        return envelope_reply(R"([{"id":1,"chatId":)" + chat + R"(,"name":"b)" + chat + R"("}])", 200ms);
    });
    asio::io_context io;
    ChatExtrasClient client = client_of(io, peer);

    auto out = burst(io, client, {42, 7}, 10);
    // Outcomes are in start order: slots 0 to 9 belong to chat 42 and slots 10 to 19 to chat 7.
    // Twenty calls may cost two requests only.
    EXPECT_EQ(std::count(out.begin(), out.begin() + 10, "b42"), 10);
    EXPECT_EQ(std::count(out.begin() + 10, out.end(), "b7"), 10);
    EXPECT_EQ(names_requests(peer), 2u);
    // Nobody holds or waits for a chat's lock any more, so none is kept.
    EXPECT_EQ(client.fetch_locks_in_use(), 0u);

    // A copy shares the cache: a fresh entry answers without a request.
    ChatExtrasClient copy = client;  // NOLINT(performance-unnecessary-copy-initialization): under test
    EXPECT_EQ(burst(io, copy, {42}, 1), std::vector<std::string>{"b42"});
    EXPECT_EQ(names_requests(peer), 2u);
}

// Three callers wait on one chat whose fetch fails. The failure is not passed on to the waiters,
// so each sends its own request and the peer sees three.
TEST(ChatExtrasClient, FailedNameFetchIsNotCachedAndEachWaiterTries) {
    int calls = 0;
    test_support::Peer peer([&](const test_support::Seen&) {
        ++calls;
        test_support::Reply r;
        r.status = 500;
        r.body = "down";
        r.delay = 50ms;
        return r;
    });
    asio::io_context io;
    ChatExtrasClient client = client_of(io, peer);
    auto out = burst(io, client, {3}, 3);
    EXPECT_EQ(out, std::vector<std::string>(3, "seed API error: status=Some(500) code=None msg=None (down)"));
    EXPECT_EQ(names_requests(peer), 3u);
    EXPECT_EQ(client.fetch_locks_in_use(), 0u);
}

TEST(ChatExtrasClient, CallsSendTheirMethodTargetAndBody) {
    test_support::Peer peer([](const test_support::Seen& seen) {
        // The replies differ in shape so that each call can decode its own result; calls that
        // match no prefix get an empty object.
        if (seen.target.starts_with("/kelm/user/chat/message/status"))
            return envelope_reply(R"({"id":1,"status":"S"})");
        if (seen.target.starts_with("/kelm/user/chat/branch/message/list")) return envelope_reply("[]");
        if (seen.target.starts_with("/kelm/user/chat/message/reasoned")) return envelope_reply(R"({"value":"v"})");
        return envelope_reply("{}");
    });
    asio::io_context io;
    ChatExtrasClient client = client_of(io, peer);

    using Call = std::function<asio::awaitable<bool>(const ChatExtrasClient&)>;
    // `call` reports whether the reply decoded as expected; the other members are what the peer
    // must have seen.
    struct Case {
        Call call;
        std::string method, target, body;
    };
    const std::vector<Case> cases = {
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             co_return (co_await c.delete_branch(5, 9)).has_value();
         },
         "DELETE", "/kelm/user/chat/branch?chatId=5&branchId=9", ""},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             // The name's outer spaces must arrive untrimmed and its quote escaped.
             co_return (co_await c.rename_branch(5, 9, " x\"y ")).has_value();
         },
         "PUT", "/kelm/user/chat/branch/rename", R"({"chatId":5,"branchId":9,"name":" x\"y "})"},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             // A message id of 0 is a value to send, not a sign to leave the member out.
             co_return (co_await c.pick_message(5, 0)).has_value();
         },
         "PUT", "/kelm/user/chat/branch/message/picking", R"({"nodeId":5,"messageId":0})"},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             co_return (co_await c.get_message_status(42)).has_value();
         },
         "GET", "/kelm/user/chat/message/status?id=42", ""},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             auto v = co_await c.get_message_reasoned_content(-1);
             co_return v && v->value == "v";
         },
         "GET", "/kelm/user/chat/message/reasoned/content?id=-1", ""},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             // Checks the query encoding: the space becomes '+' and '&' becomes %26, so the name
             // cannot split into a second parameter.
             const std::optional<std::string> name = "a b&c";
             const std::optional<std::int64_t> seq = -2;
             co_return (co_await c.list_branch_messages(42, name, seq, 50)).has_value();
         },
         "GET", "/kelm/user/chat/branch/message/list?chatId=42&name=a+b%26c&latestSequence=-2&size=50", ""},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             // Page and size are left unset here, yet the target carries page=1 and size=50. A
             // false `pinned` is sent too, and the two UTF-8 bytes of the name are escaped one by
             // one.
             ChatFolderReferenceQuery q;
             q.folder_id = -1;
             q.name = "é";
             q.pinned = false;
             q.order_by = "EARLIEST";
             co_return (co_await c.list_chat_folder_references(q)).has_value();
         },
         "GET",
         "/kelm/user/chat/folder/reference/list?folderId=-1&name=%C3%A9&pinned=false&orderBy=EARLIEST&page=1&size=50",
         ""},
        {[](const ChatExtrasClient& c) -> asio::awaitable<bool> {
             FolderReferenceListQuery q{"CHAT", 0, "FOLDER", "k w", "NEW", "PY", 2, 5};
             co_return (co_await c.list_folder_references(q)).has_value();
         },
         "GET",
         "/kelm/user/folder/reference/list?kind=CHAT&folderId=0&referenceTypes=FOLDER&keywords=k+w&orderBy=NEW&"
         "appTypes=PY&page=2&size=5",
         ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        bool ok = false;
        // Captures the loop's locals by reference, which is fine because io.run() completes the
        // call within the same round.
        auto run_one = [&]() -> asio::awaitable<void> { ok = co_await cases[i].call(client); };
        asio::co_spawn(io, run_one(), asio::detached);
        io.restart();
        io.run();
        EXPECT_TRUE(ok) << i;
        auto seen = peer.seen();
        // Stops the test when a call sent no request or more than one, since back() would then not
        // be this case's request.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().method, cases[i].method) << i;
        EXPECT_EQ(seen.back().target, cases[i].target) << i;
        EXPECT_EQ(seen.back().body, cases[i].body) << i;
        if (!cases[i].body.empty()) {
            EXPECT_EQ(seen.back().header("Content-Type"), "application/json") << i;
        }
    }
}

}  // namespace
}  // namespace tavik::seed
