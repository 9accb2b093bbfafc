#pragma once
// The daemon's table of registered app runs: each run id with its run and the token its app
// calls back with. Made once by the server start and shared by the run starters, the endpoints
// that follow a run and the shutdown that closes them all. Safe to use from any thread; no call
// waits.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

class PyAppRun;

class RunTable {
public:
    // A run already registered under `run_id` is replaced, token included.
    void register_run(const std::string& run_id, std::string token, std::shared_ptr<PyAppRun> run);
    std::shared_ptr<PyAppRun> remove_run(const std::string& run_id);
    // Every run, removed as remove_run removes one: the daemon's shutdown closes them.
    std::vector<std::shared_ptr<PyAppRun>> remove_all_runs();
    std::shared_ptr<PyAppRun> get_run(const std::string& run_id) const;
    // Byte-exact comparison that takes the same time wherever the texts differ.
    bool check_run_token(const std::string& run_id, std::string_view token) const;

private:
    state::Guarded<std::unordered_map<std::string, std::shared_ptr<PyAppRun>>> runs_;
    state::Guarded<std::unordered_map<std::string, std::string>> tokens_;
};

}  // namespace tavik::pyapp
