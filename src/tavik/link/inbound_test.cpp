/*
 * Feeds raw frame texts through the frame reader and a SeedHandler, then compares the exact JSON
 * texts that come out on the broadcast, along with log lines, conversation memory and waiters
 * where a test needs them. The fixture subscribes before any frame is delivered and gathers what
 * it hears in one list. deliver runs a single frame to its end; broadcasts lets the watcher catch
 * up, then hands the list over and empties it. Whole lists are compared, so an extra, missing or
 * misplaced event fails a test.
 */
#include "tavik/link/inbound.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/link/link_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::link {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// Has to decode to the very bytes that sealed_payload encrypts with, or the sealed payloads below
// would not open.
const std::string kRelayKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // "0123456789abcdef" twice

// base64(nonce ‖ AES-256-GCM ciphertext ‖ tag) under the key above.
std::string sealed_payload(std::string_view plain, bool tamper = false) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    // One buffer for all three parts: 12 bytes of nonce, then room for the ciphertext, which in
    // GCM is as long as the plain text, and for the 16-byte tag. For {"b":2}, 7 bytes long, that
    // makes 12 + 7 + 16 = 35. The fixed nonce makes the result the same on each run.
    std::string out = "nonce-12byte" + std::string(plain.size() + 16, '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The nonce is read from the front of the buffer. GCM takes 12 bytes by default, so no call to
    // set the length is needed.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), b);
    EVP_EncryptUpdate(ctx, b + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // Adds no bytes in GCM, but it completes the tag, which can be read only after this call.
    EVP_EncryptFinal_ex(ctx, b + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    // Flips one bit of the tag, the last part of the buffer. The length and the base64 form stay
    // valid, so only the authentication can fail.
    if (tamper) out.back() ^= 1;
    // Base64 gives 4 characters for each 3 bytes begun: 35 bytes make 4 * 12 = 48. EVP_EncodeBlock
    // also writes a closing NUL, which lands on the string's own terminator, and returns the
    // length without it.
    std::string text(4 * ((out.size() + 2) / 3), '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), b, static_cast<int>(out.size()))));
    return text;
}

// A state of its own and the broadcast watched from the start; frames are given as the cloud's
// text, read with the frame reader.
class InboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in the helper ends SetUp here, before state_ is used below.
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        // The subscription is made in the capture, while SetUp runs, not when the coroutine first
        // gets its turn. Events sent before that turn are therefore not missed.
        asio::co_spawn(
            io_,
            [this, rx = state_->events().subscribe()]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto item = co_await rx.recv();
                    // Any item other than a text ends the watching.
                    if (auto* text = std::get_if<std::string>(&item))
                        seen_.push_back(*text);
                    else
                        break;
                }
            },
            asio::detached);
    }
    // Handlers made here share the fixture's state and link, so a test can register requests,
    // subscribers and approvals after making its handler. Without a key the encryptor stays empty.
    SeedHandler handler(bool with_key) {
        std::optional<seed::RelayEncryptor> enc;
        if (with_key) enc = *seed::RelayEncryptor::create(kRelayKey);
        return SeedHandler(std::move(enc), state_->events(), state_, link_);
    }
    // Returns only when the handler has finished with the frame, so frames delivered one after
    // another are handled in that order. A frame that the reader refuses fails the test and leaves
    // this helper, but not the test that called it.
    void deliver(SeedHandler& h, const std::string& frame) {
        auto msg = seed::deserialize_outbound(frame);
        ASSERT_TRUE(msg) << frame << ": " << msg.error().message();
        bool done = false;
        asio::co_spawn(io_, h.handle_message(std::move(*msg)), [&](std::exception_ptr) { done = true; });
        // Once a context has run out of work it stays stopped, and run_one would return at once
        // without doing anything; the loop below would then never end.
        io_.restart();
        while (!done) io_.run_one();
    }
    // Everything broadcast since the last call.
    std::vector<std::string> broadcasts() {
        io_.restart();
        // Runs what is ready without waiting for more, which lets the watcher collect events sent
        // during the last deliver.
        io_.poll();
        // Leaves the list empty, so that each round of a table test is compared by itself.
        return std::exchange(seen_, {});
    }
    // The messages are joined in as raw JSON, with commas between them if there are several. The
    // interval does not matter to these tests: the handler only logs it.
    static std::string pong(const std::string& messages) {
        return R"({"type":"PONG","nextInterval":1000,"messages":[)" + messages + "]}";
    }

    test_support::PrivateHome home_;
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    // Handlers hold the link and the state weakly. The fixture has to keep both alive, or
    // subscribers, approvals and chat requests would not be found.
    std::shared_ptr<LinkState> link_ = std::make_shared<LinkState>();
    std::vector<std::string> seen_;
};

// Five held messages give three broadcasts. The second has its type in lower case and the fourth
// an event that does not exist; both are left out without stopping those after them. The third
// names no sender, so its sender fields are empty texts.
TEST_F(InboundTest, HeldMessagesInOrder) {
    auto h = handler(false);
    test_support::CapturedLog log;
    deliver(
        h,
        pong(
            R"({"type":"RELAY","fromClientType":"MOBILE","fromDeviceId":"d","payload":{"a":1},"createdAt":1},)"
            R"({"type":"relay","payload":1,"createdAt":2},)"
            R"({"type":"RELAY","payload":"{\"c\":3}","createdAt":3},)"
            R"({"type":"SYSTEM","payload":{"event":"bogus"},"createdAt":4},)"
            R"({"type":"SYSTEM","payload":{"event":"session_updated","sessionId":5,"syncVersion":7,"updatedBy":"u"},"createdAt":5})"));
    const std::string out = log.take();
    EXPECT_THAT(out, HasSubstr("Unknown offline message type msg_type=relay"));
    EXPECT_THAT(out, HasSubstr("PONG received next_interval=1000 messages_count=5"));
    EXPECT_THAT(out, HasSubstr("Received encrypted RELAY but no key available. Please sync encryption key."));
    // The last text needs the delimiter j: its "(v7)" is followed by a quote, which would end a
    // plain raw string too early.
    EXPECT_EQ(
        broadcasts(),
        (std::vector<std::string>{
            R"({"from_client_type":"MOBILE","from_device_id":"d","offline":true,"payload":{"a":1},"type":"relay"})",
            // no key: the text goes on unchanged, after the warning
            R"({"from_client_type":"","from_device_id":"","offline":true,"payload":"{\"c\":3}","type":"relay"})",
            R"({"data":{"session_id":5,"sync_version":7,"updated_by":"u"},"event":"session_updated","level":"info",)"
            R"j("message":"Session 5 updated (v7)","type":"notification"})j",
        }));
}

TEST_F(InboundTest, RelayPayloads) {
    struct Case {
        bool with_key;
        std::string frame;
        std::string broadcast;  // empty: dropped
        std::string log;        // expected in the log, if any
    };
    // The payload goes in as raw JSON, so a text has to bring its own quotes.
    auto live = [](const std::string& payload, bool encrypted) {
        return R"({"type":"RELAY","fromClientType":"DESKTOP","fromDeviceId":"x","encrypted":)" +
               std::string(encrypted ? "true" : "false") + R"(,"payload":)" + payload + "}";
    };
    // A held relay has no encrypted member, so what happens to it depends on the payload's type
    // and on the key.
    auto held = [](const std::string& payload) {
        return pong(R"({"type":"RELAY","fromClientType":"MOBILE","fromDeviceId":"d","payload":)" + payload +
                    R"(,"createdAt":1})");
    };
    // Members come out in sorted order, with "payload" after the sender fields and "offline" but
    // before "type". A row therefore only has to add the payload and the type to its prefix.
    const std::string live_prefix = R"({"from_client_type":"DESKTOP","from_device_id":"x","payload":)";
    const std::string held_prefix = R"({"from_client_type":"MOBILE","from_device_id":"d","offline":true,"payload":)";
    // With a key, a text must open whatever its flag says: sealed "[1]" passes unflagged, plain
    // "hello" is dropped. Without a key, the flag decides the form: "hello" unflagged is wrapped
    // as {"decrypted":"hello"}, flagged it goes on bare with a warning. A flagged object is
    // dropped in both settings, and an unflagged one passes with its keys sorted.
    const Case cases[] = {
        {true, held("\"" + sealed_payload(R"({"b":2})") + "\""), held_prefix + R"({"b":2},"type":"relay"})",
         "payload decrypted"},
        {true, held("\"" + sealed_payload("hi") + "\""), held_prefix + R"({"decrypted":"hi"},"type":"relay"})", ""},
        {true, held("\"" + sealed_payload(R"({"b":2})", true) + "\""), "", "Failed to decrypt offline RELAY payload"},
        {true, live("\"" + sealed_payload("[1]") + "\"", false), live_prefix + R"([1],"type":"relay"})", ""},
        {true, live("\"hello\"", false), "", "failed to decrypt RELAY payload, discarding"},
        {true, live(R"({"z":1,"a":2})", true), "", "Failed to decrypt RELAY payload"},
        {false, live(R"({"z":1,"a":2})", true), "", "Failed to decrypt RELAY payload"},
        {false, live(R"({"z":1,"a":2})", false), live_prefix + R"({"a":2,"z":1},"type":"relay"})", ""},
        {false, live("\"hello\"", false), live_prefix + R"({"decrypted":"hello"},"type":"relay"})", ""},
        {false, live(R"("{\"a\":1}")", false), live_prefix + R"({"a":1},"type":"relay"})", ""},
        {false, live("\"hello\"", true), live_prefix + R"("hello","type":"relay"})",
         "Received encrypted RELAY but no key available"},
    };
    for (const auto& c : cases) {
        auto h = handler(c.with_key);
        std::string out;
        {
            // The inner scope ends the capture before the checks run; the text is kept in out.
            test_support::CapturedLog log;
            deliver(h, c.frame);
            // A message after a dropped one is still handled.
            deliver(
                h,
                pong(
                    R"({"type":"SYSTEM","payload":{"event":"approval_resolved","approvalId":"a","approved":false,"resolvedBy":"m"},"createdAt":1})"));
            out = log.take();
        }
        // The notice sent after the relay is expected in each case, so a dropped relay leaves a
        // list of exactly one.
        std::vector<std::string> expected;
        if (!c.broadcast.empty()) expected.push_back(c.broadcast);
        expected.push_back(
            R"({"data":{"approval_id":"a","approved":false,"resolved_by":"m"},"event":"approval_resolved",)"
            R"("level":"info","message":"Approval a rejected by m","type":"notification"})");
        EXPECT_EQ(broadcasts(), expected) << c.frame;
        if (!c.log.empty()) {
            EXPECT_THAT(out, HasSubstr(c.log)) << c.frame;
        }
        // Picks the dropped rows whose payload is a text by looking for a quote after "payload". A
        // flagged object is dropped before decryption is tried, so it does not give this line.
        if (c.with_key && c.broadcast.empty() && c.frame.find("\"payload\":\"") != std::string::npos) {
            EXPECT_THAT(out, HasSubstr("failed to decrypt RELAY payload, discarding")) << c.frame;
        }
    }
}

// Two requests share one node and a third has a node to itself, to show when a node ends and when
// a reply is picked. Seven frames give nine events, two of which are node_done.
TEST_F(InboundTest, ChatReplies) {
    auto h = handler(false);
    const std::uint64_t session = state_->memory().with([](memory::ConversationMemory& m) { return m.create("t"); });
    const memory::Uuid one = memory::Uuid::v4(), two = memory::Uuid::v4(), solo = memory::Uuid::v4();
    std::uint64_t node2 = 0, node1 = 0;
    state_->memory().with([&](memory::ConversationMemory& m) {
        memory::Conversation& c = *m.get(session);
        node2 = c.append(0, memory::Role::Assistant);
        node1 = c.append(0, memory::Role::Assistant);
        // Puts two messages on node2 and one on node1. They start with empty content, so what is
        // found there at the end came from the chunks.
        for (auto [id, node] : {std::pair{one, node2}, std::pair{two, node2}, std::pair{solo, node1}}) {
            auto msg = memory::MemoryMessage::make(memory::Role::Assistant, "", 0, node);
            // Replaces the id that make gave with a known one, which the requests registered below
            // refer to.
            msg.id = id;
            ASSERT_TRUE(c.add_message(node, std::move(msg)));
        }
    });
    // r1 and r2 both answer for node2, so it ends only when both have; r3 alone ends node1.
    state_->register_chat_request("r1", {"m1", session, 0, node2, one});
    state_->register_chat_request("r2", {"m2", session, 0, node2, two});
    state_->register_chat_request("r3", {"m3", session, 0, node1, solo});
    // The outer request id is the one the handler looks up. The "p" inside the payloads matches no
    // registered request and must not matter.
    auto response = [](const std::string& id, const std::string& payload) {
        return R"({"type":"RESPONSE","requestId":")" + id + R"(","payload":)" + payload + "}";
    };
    deliver(h, response("r1", R"({"action":"chat_chunk","requestId":"p","delta":"Hel"})"));
    deliver(h, response("r1", R"({"action":"chat_chunk","requestId":"p","delta":"lo","finishReason":"stop"})"));
    deliver(h, response("r1", R"({"action":"chat_completion_done","requestId":"p","messageId":11,"syncVersion":3})"));
    deliver(h, response("r2", R"({"action":"chat_error","requestId":"p","error":"E","message":"boom"})"));
    deliver(h, response("r3", R"({"action":"chat_completion_done","requestId":"p","messageId":12,"syncVersion":4,)"
                              R"("usage":{"promptTokens":10,"completionTokens":5},"creditCount":2})"));
    // A repeated done for r3, whose request the line before has taken. It must come out without
    // context, with the cloud's id as "message_id".
    deliver(h, response("r3", R"({"action":"chat_completion_done","requestId":"p","messageId":13,"syncVersion":5})"));
    // No request id at all: the chunk is still broadcast, with a null id and no context.
    deliver(h, R"({"type":"RESPONSE","payload":{"action":"chat_chunk","requestId":"p","delta":"x"}})");

    // Sorting spreads the context members over each text, so they are put in by pieces: the branch
    // first, then message, model and node together, and the session after the request id.
    const std::string ctx1 = R"("branch_id":0,)";
    auto with = [&](const memory::Uuid& id, std::uint64_t node, const std::string& model) {
        return fmt::format(R"("message_id":"{}","model_id":"{}","node_id":{},)", id.to_string(), model, node);
    };
    const std::string s = fmt::format(R"("session_id":{},)", session);
    EXPECT_EQ(
        broadcasts(),
        (std::vector<std::string>{
            "{" + ctx1 + R"("delta":"Hel","finish_reason":null,"kind":"content",)" + with(one, node2, "m1") +
                R"("request_id":"r1",)" + s + R"("type":"chunk"})",
            "{" + ctx1 + R"("delta":"lo","finish_reason":"stop","kind":"content",)" + with(one, node2, "m1") +
                R"("request_id":"r1",)" + s + R"("type":"chunk"})",
            // the node still waits for its second model: no node_done yet
            "{" + ctx1 + R"("credit_count":null,)" + with(one, node2, "m1") +
                R"("request_id":"r1","server_message_id":11,)" + s + R"("sync_version":3,"type":"done","usage":null})",
            "{" + ctx1 + R"("error":"E","message":"boom",)" + with(two, node2, "m2") + R"("request_id":"r2",)" + s +
                R"("type":"error"})",
            "{" + ctx1 + fmt::format(R"("node_id":{},"reason":"error",)", node2) + s + R"("type":"node_done"})",
            "{" + ctx1 + R"("credit_count":2,)" + with(solo, node1, "m3") +
                R"("request_id":"r3","server_message_id":12,)" + s +
                R"("sync_version":4,"type":"done","usage":{"completionTokens":5,"promptTokens":10}})",
            "{" + ctx1 + fmt::format(R"("node_id":{},"reason":"completed",)", node1) + s + R"("type":"node_done"})",
            // the request was taken by its first done
            R"({"credit_count":null,"message_id":13,"request_id":"r3","sync_version":5,"type":"done","usage":null})",
            R"({"delta":"x","finish_reason":null,"request_id":null,"type":"chunk"})",
        }));
    // The version is 4, not 5: the repeated done found no request and returned before touching the
    // memory. The first message has both chunks joined and the cloud's id 11.
    state_->memory().with([&](memory::ConversationMemory& m) {
        memory::Conversation& c = *m.get(session);
        EXPECT_EQ(c.messages[0].content, "Hello");
        EXPECT_EQ(c.messages[0].server_message_id, 11u);
        EXPECT_FALSE(c.node(node2)->picked_message_id);  // two candidates: neither is picked
        EXPECT_EQ(c.node(node1)->picked_message_id, solo);
        EXPECT_EQ(c.sync_version, 4u);
    });
}

// Shows that a response with a subscriber goes both to its queue and to the broadcast, and that an
// approval waiter is answered once.
TEST_F(InboundTest, SubscribersApprovalsAndAgentEvents) {
    auto h = handler(false);
    // Nobody reads the queue until all the frames are in. Its room for 64 lets the two deliveries
    // through at once; with a full queue the handler would wait and deliver would not return.
    auto [tx, rx] = async::make_queue<seed::ResponsePayload>(io_.get_executor(), 64);
    link_->event_subscribers().insert("task-1", tx);
    auto [reply, answer] = async::make_oneshot<bool>(io_.get_executor());
    link_->pending_approvals().insert("ap-1", std::move(reply));

    deliver(
        h,
        R"({"type":"RESPONSE","requestId":"task-1","payload":{"action":"cloud_agent_event","requestId":"p","event":"step","data":{"n":1}}})");
    deliver(
        h, R"({"type":"RESPONSE","requestId":"task-1","payload":{"action":"chat_chunk","requestId":"p","delta":"d"}})");
    // The same kind of event without a request id, so it reaches the broadcast only.
    deliver(h,
            R"({"type":"RESPONSE","payload":{"action":"cloud_agent_event","requestId":"p","event":"e","data":null}})");
    // The waiter is found by the approval id; the request id "x" has no subscriber and plays no
    // part.
    deliver(
        h,
        R"({"type":"RESPONSE","requestId":"x","payload":{"action":"approval_result","approvalId":"ap-1","approved":true,"resolvedBy":"me"}})");
    // The opposite answer for the same approval. The waiter was taken by the first result, so the
    // decision must stay true; this one is only broadcast, with a null resolver.
    deliver(
        h,
        R"({"type":"RESPONSE","requestId":"x","payload":{"action":"approval_result","approvalId":"ap-1","approved":false}})");
    deliver(
        h,
        R"({"type":"SYSTEM","payload":{"event":"approval_request","approvalId":"ap-2","fromDeviceId":"d","sessionId":3,"tool":"t","args":{"k":1},"description":"why"}})");

    // Holds the variant index of each payload received, in order of arrival, which tells the kinds
    // apart without looking inside them.
    std::vector<std::size_t> kinds;
    asio::co_spawn(
        io_,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i)
                if (auto p = co_await rx.recv()) kinds.push_back(p->index());
        },
        asio::detached);
    // The outer optional tells whether the wait has ended, the inner one is what it returned.
    std::optional<std::optional<bool>> decided;
    asio::co_spawn(
        io_, [&, answer = std::move(answer)]() mutable -> asio::awaitable<void> { decided = co_await answer.wait(); },
        asio::detached);
    // Both coroutines write to locals of this test, so they have to finish before it ends.
    io_.restart();
    while (kinds.size() < 2 || !decided) io_.run_one();
    EXPECT_EQ(kinds, (std::vector<std::size_t>{4, 0}));  // agent event, then chunk: every kind, in order
    EXPECT_EQ(decided, std::optional<std::optional<bool>>(true));
    // Six frames, six events: being queued for a subscriber or answering a waiter takes nothing
    // away from the broadcast.
    EXPECT_EQ(broadcasts(),
              (std::vector<std::string>{
                  R"({"data":{"n":1},"event":"step","request_id":"task-1","type":"agent_event"})",
                  R"({"delta":"d","finish_reason":null,"request_id":"task-1","type":"chunk"})",
                  R"({"data":null,"event":"e","request_id":null,"type":"agent_event"})",
                  R"({"approval_id":"ap-1","approved":true,"resolved_by":"me","type":"approval_result"})",
                  R"({"approval_id":"ap-1","approved":false,"resolved_by":null,"type":"approval_result"})",
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two pieces
                  R"({"action":{"args":{"k":1},"description":"why","tool":"t"},"from_device_id":"d","id":"ap-2",)"
                  R"("session_id":3,"type":"approval_request"})",
              }));
}

}  // namespace
}  // namespace tavik::link
