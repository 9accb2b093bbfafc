/*
 * Builds up chat histories and turns them into the messages of a model request. A conversation
 * keeps its messages in one flat list and its turns in a map of nodes; a node belongs to a branch
 * by carrying its id, and a message to a node in the same way. The usual path is
 * ConversationMemory::create, then append for a turn, add_message for its text, context to pick
 * one message per turn, and build_chat_request to copy the result. Memory is separate from this: a
 * plain list that trims itself on push.
 */
#include "tavik/memory/memory.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tavik::memory {

// Fills all 16 bytes from the kernel, then overwrites the six bits that mark version and variant,
// which leaves 122 random bits.
Uuid Uuid::v4() {
    Uuid u;
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from the bytes already filled.
    while (got < u.bytes.size()) {
        ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // only on kernels without getrandom; the bits below still mark it version 4
        }
        got += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
    // turns into 0x4B, and 0xFF into 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go in before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 hex digits; 32
        // digits and 4 dashes give the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    return out;
}

std::string_view role_word(Role role) {
    switch (role) {
    case Role::System:
        return "SYSTEM";
    case Role::User:
        return "USER";
    case Role::Assistant:
        return "ASSISTANT";
    case Role::Tool:
        return "TOOL";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "USER";
}

std::int64_t now_millis() {
    using namespace std::chrono;
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

MemoryMessage MemoryMessage::make(Role role, std::string content, std::uint64_t branch_id, std::uint64_t node_id,
                                  std::optional<std::string> model) {
    MemoryMessage m;
    m.id = Uuid::v4();
    m.role = role;
    m.content = std::move(content);
    m.model = std::move(model);
    m.branch_id = branch_id;
    m.node_id = node_id;
    m.created_at = std::chrono::system_clock::now();
    return m;
}

// The new message is appended before the search, so it can be the one that goes: with a limit of 2
// and two system messages held, a pushed user message is removed at once. When the list holds
// nothing but system messages, nothing is removed and it grows past the limit.
void Memory::push(MemoryMessage message) {
    messages_.push_back(std::move(message));
    if (messages_.size() <= max_messages_) return;
    auto it = std::ranges::find_if(messages_, [](const MemoryMessage& m) { return m.role != Role::System; });
    if (it != messages_.end()) messages_.erase(it);
}

std::uint64_t Conversation::append(std::uint64_t branch_id, Role role) {
    const std::uint64_t id = next_node_id++;
    const std::int64_t now = now_millis();
    std::uint64_t on_branch = 0;
    // The sequence is counted from the existing nodes, not stored: two nodes on the branch give
    // the new one 3. The numbers stay distinct as long as nodes are not removed from the map.
    for (const auto& [_, n] : nodes)
        if (n.branch_id == branch_id) ++on_branch;
    nodes.insert_or_assign(id, ConversationNode{id, branch_id, on_branch + 1, now, role, std::nullopt});
    return id;
}

ConversationNode* Conversation::node(std::uint64_t node_id) {
    auto it = nodes.find(node_id);
    return it == nodes.end() ? nullptr : &it->second;
}

Result<void> Conversation::add_message(std::uint64_t node_id, MemoryMessage message) {
    auto it = nodes.find(node_id);
    if (it == nodes.end()) return failf("Node {} not found", node_id);
    // The node decides where the message belongs, so whatever branch and node ids the caller put
    // in it are overwritten. context finds messages by this node_id.
    message.branch_id = it->second.branch_id;
    message.node_id = node_id;
    messages.push_back(std::move(message));
    updated_at = now_millis();
    return {};
}

std::vector<const ConversationNode*> Conversation::branch_nodes(std::uint64_t branch_id) const {
    std::vector<const ConversationNode*> out;
    for (const auto& [_, n] : nodes)
        if (n.branch_id == branch_id) out.push_back(&n);
    // Node ids break ties so the order does not depend on the hash map's.
    std::ranges::sort(out, [](const ConversationNode* a, const ConversationNode* b) {
        return a->sequence != b->sequence ? a->sequence < b->sequence : a->id < b->id;
    });
    return out;
}

// The returned pointers point into `messages`; a later add_message may reallocate that vector and
// leave them dangling, so use them before attaching more.
std::vector<const MemoryMessage*> Conversation::context(std::uint64_t branch_id) const {
    auto branch = branch_nodes(branch_id);
    if (branch.empty()) return {};

    // One pass over the messages: per node of the branch, the first message attached and the
    // first one that is its picked message. Same result as searching per node, without the
    // nodes-times-messages cost on long conversations.
    struct Found {
        const ConversationNode* node;
        const MemoryMessage* first = nullptr;
        const MemoryMessage* picked = nullptr;
    };
    std::unordered_map<std::uint64_t, Found> by_node;
    by_node.reserve(branch.size());
    for (const ConversationNode* n : branch) by_node.emplace(n->id, Found{n});
    for (const MemoryMessage& m : messages) {
        auto it = by_node.find(m.node_id);
        if (it == by_node.end()) continue;
        Found& f = it->second;
        if (!f.first) f.first = &m;
        if (!f.picked && f.node->picked_message_id && *f.node->picked_message_id == m.id) f.picked = &m;
    }

    std::vector<const MemoryMessage*> out;
    out.reserve(branch.size());
    for (const ConversationNode* n : branch) {
        const Found& f = by_node.at(n->id);
        // A node with a pick does not fall back to its first message: if the picked id is not
        // among the node's own messages, the node is left out, as is a node without messages.
        const MemoryMessage* m = n->picked_message_id ? f.picked : f.first;
        if (m) out.push_back(m);
    }
    return out;
}

std::uint64_t ConversationMemory::create(std::string title) {
    const std::uint64_t id = next_id_++;
    const std::int64_t now = now_millis();
    Conversation c;
    c.title = std::move(title);
    c.id = id;
    c.created_at = now;
    c.updated_at = now;
    // Every conversation starts with branch 1, so callers can append to it straight away.
    c.branches.emplace(1, ConversationBranch{"main", 1, now, std::nullopt});
    conversations_.insert_or_assign(id, std::move(c));
    return id;
}

// Null for an unknown id. The pointer stays valid while more conversations are created, since an
// unordered_map does not move its elements when it grows.
Conversation* ConversationMemory::get(std::uint64_t id) {
    auto it = conversations_.find(id);
    return it == conversations_.end() ? nullptr : &it->second;
}

const Conversation* ConversationMemory::get(std::uint64_t id) const {
    auto it = conversations_.find(id);
    return it == conversations_.end() ? nullptr : &it->second;
}

namespace {
ChatRequestMessage request_message(const MemoryMessage& m) {
    return ChatRequestMessage{std::string(role_word(m.role)), m.content, std::nullopt, std::nullopt};
}
}  // namespace

ChatRequest build_chat_request(const std::vector<MemoryMessage>& new_messages,
                               std::vector<const MemoryMessage*> context, std::optional<GenerationParams> params) {
    ChatRequest req;
    // Given params replace the defaults as a whole and are not merged: a field left absent in them
    // stays absent.
    req.params = params ? *params : GenerationParams{};
    req.new_messages.reserve(new_messages.size());
    for (const auto& m : new_messages) req.new_messages.push_back(request_message(m));
    req.context_messages.reserve(context.size());
    // The context pointers are dereferenced unchecked, so none may be null; the text is copied,
    // and the request does not depend on them afterwards.
    for (const MemoryMessage* m : context) req.context_messages.push_back(request_message(*m));
    return req;
}

}  // namespace tavik::memory
