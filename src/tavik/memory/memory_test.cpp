/*
 * Checks the history types and the request builder through their public interface, without a mock
 * or a fixture. The conversation tests each make a fresh store, take a reference to its first
 * conversation and work on that, so ids start from 1 in each. Rules with several cases are written
 * as tables of inputs and expected results, run in a loop.
 */
#include "tavik/memory/memory.hpp"

#include <gtest/gtest.h>

namespace tavik::memory {
namespace {

// Both timestamps can be compared for equality because create reads the clock once for the two. Id
// 4 is one past the last id handed out and must give null.
TEST(ConversationMemory, IdsCountFromOne) {
    ConversationMemory store;
    EXPECT_EQ(store.create("a"), 1u);
    EXPECT_EQ(store.create("b"), 2u);
    EXPECT_EQ(store.create("c"), 3u);
    const Conversation* c = store.get(2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->title, "b");
    EXPECT_EQ(c->created_at, c->updated_at);
    ASSERT_EQ(c->branches.size(), 1u);
    EXPECT_EQ(c->branches.at(1).name, "main");
    EXPECT_FALSE(c->branches.at(1).parent);
    EXPECT_EQ(store.get(4), nullptr);
}

// Node ids run through the whole conversation while sequences count per branch: the fourth append,
// on branch 1, gets id 4 but sequence 3, because node 3 went to branch 5.
TEST(Conversation, NodeIdsAndSequencesAcrossBranches) {
    ConversationMemory store;
    Conversation& c = *store.get(store.create("t"));
    struct Case {
        std::uint64_t branch;
        std::uint64_t node_id;
        std::uint64_t sequence;
    };
    // Branch 5 was never created: a node may still name it, and it starts its own count.
    const Case cases[] = {{1, 1, 1}, {1, 2, 2}, {5, 3, 1}, {1, 4, 3}, {5, 5, 2}};
    for (const auto& k : cases) {
        std::uint64_t id = c.append(k.branch, Role::User);
        EXPECT_EQ(id, k.node_id);
        EXPECT_EQ(c.nodes.at(id).sequence, k.sequence) << "node " << id;
        EXPECT_EQ(c.nodes.at(id).branch_id, k.branch);
    }
    auto branch5 = c.branch_nodes(5);
    ASSERT_EQ(branch5.size(), 2u);
    EXPECT_EQ(branch5[0]->id, 3u);
    EXPECT_EQ(branch5[1]->id, 5u);
}

TEST(Conversation, AddMessageToMissingNodeChangesNothing) {
    ConversationMemory store;
    Conversation& c = *store.get(store.create("t"));
    // Taken before the failing call, to show that a refused message does not touch the time of the
    // last change.
    const std::int64_t updated = c.updated_at;
    auto r = c.add_message(9, MemoryMessage::make(Role::User, "hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Node 9 not found");
    EXPECT_TRUE(c.messages.empty());
    EXPECT_EQ(c.updated_at, updated);
}

TEST(Conversation, AddMessageTakesNodeAndBranch) {
    ConversationMemory store;
    Conversation& c = *store.get(store.create("t"));
    std::uint64_t n = c.append(7, Role::Assistant);
    // The message is made with branch 0 and node 0, so the 7 and `n` expected below can only come
    // from the node.
    ASSERT_TRUE(c.add_message(n, MemoryMessage::make(Role::Assistant, "", 0, 0, "m1")));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].node_id, n);
    EXPECT_EQ(c.messages[0].branch_id, 7u);
    EXPECT_EQ(c.messages[0].model, "m1");
}

// Copies the texts out, so that a context can be compared with a list of plain strings.
std::vector<std::string> contents(const std::vector<const MemoryMessage*>& ctx) {
    std::vector<std::string> out;
    for (const auto* m : ctx) out.push_back(m->content);
    return out;
}

// Covers the choice made for a node in turn: no message, no pick, a valid pick and a pick from
// elsewhere.
TEST(Conversation, ContextPicking) {
    ConversationMemory store;
    Conversation& c = *store.get(store.create("t"));
    EXPECT_TRUE(c.context(1).empty());  // no nodes

    std::uint64_t n1 = c.append(1, Role::User);
    std::uint64_t n2 = c.append(1, Role::Assistant);
    std::uint64_t empty = c.append(1, Role::User);  // never gets a message
    std::uint64_t n4 = c.append(1, Role::Assistant);
    std::uint64_t other = c.append(2, Role::User);
    // The answer is attached before the question on purpose: "q" must still come first in the
    // context, since the order follows the nodes and not the message list.
    ASSERT_TRUE(c.add_message(n2, MemoryMessage::make(Role::Assistant, "a1")));
    ASSERT_TRUE(c.add_message(n1, MemoryMessage::make(Role::User, "q")));
    ASSERT_TRUE(c.add_message(n2, MemoryMessage::make(Role::Assistant, "a2")));
    ASSERT_TRUE(c.add_message(n4, MemoryMessage::make(Role::Assistant, "b1")));
    ASSERT_TRUE(c.add_message(other, MemoryMessage::make(Role::User, "elsewhere")));
    (void)empty;

    // Without a pick each node gives its first message, in sequence order.
    EXPECT_EQ(contents(c.context(1)), (std::vector<std::string>{"q", "a1", "b1"}));

    // Attachment order gives the indexes: 0 is "a1", 1 "q", 2 "a2", 3 "b1" and 4 "elsewhere".
    c.node(n2)->picked_message_id = c.messages[2].id;  // "a2"
    EXPECT_EQ(contents(c.context(1)), (std::vector<std::string>{"q", "a2", "b1"}));

    // A pick that names another node's message: that node adds nothing.
    c.node(n4)->picked_message_id = c.messages[4].id;  // "elsewhere", of branch 2
    EXPECT_EQ(contents(c.context(1)), (std::vector<std::string>{"q", "a2"}));
    EXPECT_EQ(contents(c.context(2)), (std::vector<std::string>{"elsewhere"}));
}

// With a limit of 2, the last case runs as follows: the tool message pushes out the user message,
// leaving system and tool; the assistant message then pushes out the tool message. The second case
// ends with three messages, over the limit, because system messages are not evicted.
TEST(Memory, PushEvictsOldestNonSystem) {
    struct Case {
        std::vector<Role> pushed;
        std::vector<Role> kept;
    };
    using R = Role;
    const Case cases[] = {
        {{R::System, R::User, R::Assistant}, {R::System, R::Assistant}},
        {{R::System, R::System, R::System}, {R::System, R::System, R::System}},
        {{R::User, R::Assistant}, {R::User, R::Assistant}},
        {{R::User, R::System, R::Tool, R::Assistant}, {R::System, R::Assistant}},
    };
    for (const auto& k : cases) {
        Memory mem(2);
        for (Role r : k.pushed) mem.push(MemoryMessage::make(r, ""));
        std::vector<Role> got;
        for (const auto& m : mem.messages()) got.push_back(m.role);
        EXPECT_EQ(got, k.kept);
    }
}

TEST(BuildChatRequest, DefaultsAndRoles) {
    auto req = build_chat_request({}, {});
    EXPECT_EQ(req.params.temperature, 0.7);
    EXPECT_EQ(req.params.top_p, 0.9);
    EXPECT_EQ(req.params.max_tokens, 4096u);
    EXPECT_TRUE(req.params.stream);
    EXPECT_TRUE(req.new_messages.empty());
    EXPECT_TRUE(req.context_messages.empty());

    // Branch, node and model are set here so that the comparison below shows they do not reach the
    // request.
    std::vector<MemoryMessage> fresh = {MemoryMessage::make(Role::User, "now", 3, 4, "model")};
    MemoryMessage sys = MemoryMessage::make(Role::System, "be brief");
    MemoryMessage tool = MemoryMessage::make(Role::Tool, "42");
    // Differs from the defaults in all four fields, so a merge with them would show up as a
    // mismatch.
    GenerationParams given{std::nullopt, 0.5, std::nullopt, false};
    req = build_chat_request(fresh, {&sys, &tool}, given);
    EXPECT_EQ(req.params, given);  // absent fields stay absent
    ASSERT_EQ(req.new_messages.size(), 1u);
    EXPECT_EQ(req.new_messages[0], (ChatRequestMessage{"USER", "now", std::nullopt, std::nullopt}));
    ASSERT_EQ(req.context_messages.size(), 2u);
    EXPECT_EQ(req.context_messages[0].role, "SYSTEM");
    EXPECT_EQ(req.context_messages[1].role, "TOOL");
    EXPECT_EQ(req.context_messages[1].content, "42");
}

// Character 14 is the first digit of byte 6, the version. Character 19 is the first digit of byte
// 8, whose top bits are 10, so it can be 8, 9, a or b.
TEST(Uuid, VersionFourText) {
    Uuid a = Uuid::v4(), b = Uuid::v4();
    EXPECT_NE(a, b);
    std::string t = a.to_string();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
}

}  // namespace
}  // namespace tavik::memory
