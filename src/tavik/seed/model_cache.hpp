#pragma once
// The model list endpoint's cache: pages of the model catalogue keyed by the compact JSON text
// of their ModelListQuery, fresh for 60 whole seconds. Storing drops every stale entry first,
// so the cache holds only what was fetched in the last minute.
//
// Time comes from the cache's clock (the steady clock unless a test sets its own), so that the
// minute can be crossed without waiting for it.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
        Clock::time_point stored_at;
        ModelPage page;
    };
    static bool fresh(const Entry& e, Clock::time_point now);

    mutable std::mutex mu_;
    Now now_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavik::seed
