#pragma once
// The two tables through which the cloud link's answers reach the tasks waiting for them: the
// response queue of each cloud agent task, and the one-shot reply of each pending approval.
// Each lock is held only to look up, insert or remove; delivery happens after it is released.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tavik/async/queue.hpp"
#include "tavik/seed/payloads.hpp"

namespace tavik::state {

using ResponseSubscriber = async::QueueSender<seed::ResponsePayload>;

class EventSubscribers {
public:
    static constexpr std::size_t kQueueCapacity = 64;

    // The subscriber's own entry: it inserts it before sending its request and removes it when done.
    void insert(const std::string& request_id, ResponseSubscriber sender);
    void remove(const std::string& request_id);
    std::optional<ResponseSubscriber> find(const std::string& request_id) const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, ResponseSubscriber> map_;
};

using ApprovalReply = async::OneshotSender<bool>;

class PendingApprovals {
public:
    void insert(const std::string& approval_id, ApprovalReply reply);
    std::optional<ApprovalReply> take(const std::string& approval_id);

private:
    std::mutex mu_;
    std::unordered_map<std::string, ApprovalReply> map_;
};

}  // namespace tavik::state
