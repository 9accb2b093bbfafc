#pragma once
// Chat history kept in memory (nothing reaches the disk):
//   Memory              an agent's bounded message list; system messages are never evicted.
//   ConversationMemory  the daemon's local conversations, each a set of branches whose turns
//                       (nodes) hold one or more candidate messages, one of them picked.
// Nothing here locks; the shared state keeps the conversation store behind its own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::memory {

// A random (version 4) UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid v4();
    std::string to_string() const;  // 8-4-4-4-12 lower-case hex
    bool operator==(const Uuid&) const = default;
};

enum class Role : std::uint8_t { System, User, Assistant, Tool };

// "SYSTEM", "USER", "ASSISTANT", "TOOL".
std::string_view role_word(Role role);

// Milliseconds since 1970-01-01 UTC, rounded down.
std::int64_t now_millis();

struct MemoryMessage {
    Uuid id;
    Role role = Role::User;
    std::string content;
    std::optional<std::string> model;
    std::uint64_t branch_id = 0;
    std::uint64_t node_id = 0;
    std::optional<std::uint64_t> server_message_id;
    std::chrono::system_clock::time_point created_at;

    // A new message: fresh id, created now.
    static MemoryMessage make(Role role, std::string content, std::uint64_t branch_id = 0, std::uint64_t node_id = 0,
                              std::optional<std::string> model = std::nullopt);
};

class Memory {
public:
    explicit Memory(std::size_t max_messages) : max_messages_(max_messages) {}
    // Appends; beyond the limit the oldest non-system message goes (one per push).
    void push(MemoryMessage message);
    const std::vector<MemoryMessage>& messages() const { return messages_; }
    std::size_t max_messages() const { return max_messages_; }

private:
    std::vector<MemoryMessage> messages_;
    std::size_t max_messages_;
};

struct ConversationBranch {
    std::string name;
    std::uint64_t id = 0;
    std::int64_t created_at = 0;
    std::optional<std::uint64_t> parent;  // absent for "main"
};

struct ConversationNode {
    std::uint64_t id = 0;
    std::uint64_t branch_id = 0;
    std::uint64_t sequence = 0;  // place in its branch, from 1
    std::int64_t created_at = 0;
    Role role = Role::User;
    std::optional<Uuid> picked_message_id;
};

struct Conversation {
    std::string title;
    std::uint64_t id = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<MemoryMessage> messages;  // in the order they were attached
    std::unordered_map<std::uint64_t, ConversationBranch> branches;
    std::unordered_map<std::uint64_t, ConversationNode> nodes;
    std::uint64_t next_node_id = 1;

    // A new turn on `branch_id` (which need not exist); returns its node id.
    std::uint64_t append(std::uint64_t branch_id, Role role);
    // Attaches the message to the node; "Node {id} not found" leaves everything unchanged.
    Result<void> add_message(std::uint64_t node_id, MemoryMessage message);
    // Nodes of the branch in sequence order.
    std::vector<const ConversationNode*> branch_nodes(std::uint64_t branch_id) const;
    // One message per node of the branch, in turn order: the picked one, else the first attached.
    std::vector<const MemoryMessage*> context(std::uint64_t branch_id) const;

    ConversationNode* node(std::uint64_t node_id);
};

class ConversationMemory {
public:
    std::uint64_t create(std::string title);
    Conversation* get(std::uint64_t id);
    const Conversation* get(std::uint64_t id) const;
    std::size_t size() const { return conversations_.size(); }

private:
    std::unordered_map<std::uint64_t, Conversation> conversations_;
    std::uint64_t next_id_ = 1;
};

// ---- chat requests ----

struct GenerationParams {
    std::optional<double> temperature = 0.7;
    std::optional<double> top_p = 0.9;
    std::optional<std::uint32_t> max_tokens = 4096;
    bool stream = true;

    bool operator==(const GenerationParams&) const = default;
};

struct ChatToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ChatToolCall&) const = default;
};

struct ChatRequestMessage {
    std::string role;
    std::string content;
    std::optional<std::vector<ChatToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;

    bool operator==(const ChatRequestMessage&) const = default;
};

struct ChatRequest {
    GenerationParams params;
    std::vector<ChatRequestMessage> new_messages;
    std::vector<ChatRequestMessage> context_messages;
};

// Only role and content of each message reach the request; without `params` the defaults apply.
ChatRequest build_chat_request(const std::vector<MemoryMessage>& new_messages,
                               std::vector<const MemoryMessage*> context,
                               std::optional<GenerationParams> params = std::nullopt);

}  // namespace tavik::memory
