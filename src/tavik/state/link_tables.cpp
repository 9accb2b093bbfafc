/*
 * Keeps two maps from an id to a sender, each behind its own mutex. A subscriber stays in its map
 * through repeated finds until it is removed, while an approval reply leaves its map with the
 * first take. Inserting under an id already present replaces the earlier sender.
 */
#include "tavik/state/link_tables.hpp"

namespace tavik::state {

void EventSubscribers::insert(const std::string& request_id, ResponseSubscriber sender) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(request_id, std::move(sender));
}

void EventSubscribers::remove(const std::string& request_id) {
    ResponseSubscriber gone;  // released after the lock
    std::lock_guard lock(mu_);
    auto node = map_.extract(request_id);
    if (!node.empty()) gone = std::move(node.mapped());
}

std::optional<ResponseSubscriber> EventSubscribers::find(const std::string& request_id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(request_id);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy, so the caller can use it without the lock even if the entry is removed
    // meanwhile.
    return it->second;
}

void PendingApprovals::insert(const std::string& approval_id, ApprovalReply reply) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(approval_id, std::move(reply));
}

std::optional<ApprovalReply> PendingApprovals::take(const std::string& approval_id) {
    std::lock_guard lock(mu_);
    auto node = map_.extract(approval_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace tavik::state
