#include "tavik/seed/model_cache.hpp"

namespace tavik::seed {

bool ModelListCache::fresh(const Entry& e, Clock::time_point now) {
    // Whole seconds: 59.9 s is still fresh, 60.0 s is not.
    auto age = now > e.stored_at ? now - e.stored_at : Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(age) < kTtl;
}

std::optional<ModelListCache::ModelPage> ModelListCache::lookup(const std::string& key) const {
    std::shared_ptr<const ModelPage> page;
    {
        std::lock_guard lock(mu_);
        auto it = index_.find(key);
        if (it == index_.end() || !fresh(*it->second, now_())) return std::nullopt;
        page = it->second->page;
    }
    return *page;  // copied outside the lock
}

void ModelListCache::drop_front() {
    index_.erase(order_.front().key);
    order_.pop_front();
}

void ModelListCache::store(const std::string& key, ModelPage page) {
    auto shared = std::make_shared<const ModelPage>(std::move(page));
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    // The front is the oldest store: what has gone stale is there. (A clock that a test moves
    // back can leave a stale entry behind a fresh one; it goes when it reaches the front, and
    // lookup never serves it.)
    while (!order_.empty() && !fresh(order_.front(), now)) drop_front();
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->stored_at = now;
        it->second->page = std::move(shared);
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    if (order_.size() >= kMaxEntries) drop_front();
    order_.push_back(Entry{key, now, std::move(shared)});
    index_.emplace(order_.back().key, std::prev(order_.end()));
}

void ModelListCache::clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
}

void ModelListCache::set_clock(Now now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
}

std::size_t ModelListCache::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

}  // namespace tavik::seed
