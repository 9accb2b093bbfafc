/*
 * Keeps runs and their tokens in two maps, each under its own lock, so a change touches them one
 * after the other. Registering stores the run before its token and removing drops the token first,
 * so in between a new or leaving run is without its token, not the reverse.
 */
#include "tavik/pyapp/run_table.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace tavik::pyapp {

void RunTable::register_run(const std::string& run_id, std::string token, std::shared_ptr<PyAppRun> run) {
    std::shared_ptr<PyAppRun> replaced;  // released after the lock
    runs_.with([&](auto& runs) {
        // try_emplace leaves `run` untouched when the id is taken, so the next line can still move
        // it in; the old handle goes out through `replaced`.
        auto [it, inserted] = runs.try_emplace(run_id, std::move(run));
        if (!inserted) replaced = std::exchange(it->second, std::move(run));
    });
    tokens_.with([&](auto& tokens) { tokens.insert_or_assign(run_id, std::move(token)); });
}

std::shared_ptr<PyAppRun> RunTable::remove_run(const std::string& run_id) {
    tokens_.with([&](auto& tokens) { tokens.erase(run_id); });
    return runs_.with([&](auto& runs) -> std::shared_ptr<PyAppRun> {
        auto node = runs.extract(run_id);
        return node.empty() ? nullptr : std::move(node.mapped());
    });
}

std::vector<std::shared_ptr<PyAppRun>> RunTable::remove_all_runs() {
    tokens_.with([](auto& tokens) { tokens.clear(); });
    return runs_.with([](auto& runs) {
        std::vector<std::shared_ptr<PyAppRun>> out;
        out.reserve(runs.size());
        for (auto& [id, run] : runs) out.push_back(std::move(run));
        runs.clear();
        return out;
    });
}

std::shared_ptr<PyAppRun> RunTable::get_run(const std::string& run_id) const {
    return runs_.with([&](const auto& runs) -> std::shared_ptr<PyAppRun> {
        auto it = runs.find(run_id);
        return it == runs.end() ? nullptr : it->second;
    });
}

bool RunTable::check_run_token(const std::string& run_id, std::string_view token) const {
    return tokens_.with([&](const auto& tokens) {
        auto it = tokens.find(run_id);
        if (it == tokens.end()) return false;
        const std::string& stored = it->second;
        // CRYPTO_memcmp reads token.size() bytes from both texts, so the lengths must be equal
        // first.
        if (stored.size() != token.size()) return false;
        return CRYPTO_memcmp(stored.data(), token.data(), token.size()) == 0;
    });
}

}  // namespace tavik::pyapp
