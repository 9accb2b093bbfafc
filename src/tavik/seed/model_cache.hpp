#pragma once
// The model list endpoint's cache: pages of the model catalogue keyed by the compact JSON text
// of their ModelListQuery, fresh for 60 whole seconds, at most kMaxEntries of them.
//
// Entries sit in the order they were stored (a key stored again moves to the back), so the
// stale ones are at the front: storing drops them from there, each once, and a full cache
// makes room by dropping its oldest page. A lookup never serves a page older than the minute,
// whether or not a store has dropped it yet.
//
// Time comes from the cache's clock (the steady clock unless a test sets its own), so that the
// minute can be crossed without waiting for it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavik/records/cloud_envelope.hpp"
#include "tavik/records/cloud_models.hpp"

namespace tavik::seed {

class ModelListCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using ModelPage = records::Page<records::ModelInfo>;
    static constexpr std::chrono::seconds kTtl{60};
    // Pages held at most, the oldest dropped first. A page of the default 30 models is a few
    // kilobytes (200 models at most); what one user browses and searches in a minute stays well
    // below this, and a client that sends a new search text per request (the model picker's
    // type-ahead) no longer grows the cache without bound.
    static constexpr std::size_t kMaxEntries = 256;

    explicit ModelListCache(Now now = [] { return Clock::now(); }) : now_(std::move(now)) {}

    // The page stored under `key` when it is younger than 60 whole seconds.
    std::optional<ModelPage> lookup(const std::string& key) const;
    void store(const std::string& key, ModelPage page);
    void clear();
    std::size_t size() const;
    // Replaces the clock (tests).
    void set_clock(Now now);

private:
    struct Entry {
        std::string key;
        Clock::time_point stored_at;
        std::shared_ptr<const ModelPage> page;
    };
    using Order = std::list<Entry>;
    static bool fresh(const Entry& e, Clock::time_point now);
    void drop_front();

    mutable std::mutex mu_;
    Now now_;
    Order order_;                                                  // oldest store first
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
};

}  // namespace tavik::seed
