#include "tavik/seed/model_cache.hpp"

namespace tavik::seed {

bool ModelListCache::fresh(const Entry& e, Clock::time_point now) {
    // Whole seconds: 59.9 s is still fresh, 60.0 s is not.
    auto age = now > e.stored_at ? now - e.stored_at : Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(age) < kTtl;
}

std::optional<ModelListCache::ModelPage> ModelListCache::lookup(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !fresh(it->second, now_())) return std::nullopt;
    return it->second.page;
}

void ModelListCache::store(const std::string& key, ModelPage page) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    std::erase_if(entries_, [&](const auto& kv) { return !fresh(kv.second, now); });
    entries_[key] = Entry{now, std::move(page)};
}

void ModelListCache::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

void ModelListCache::set_clock(Now now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
}

std::size_t ModelListCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace tavik::seed
