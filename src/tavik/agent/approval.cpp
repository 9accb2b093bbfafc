/*
 * Turns the configured approval lists and default level into a decision for a tool name, by exact,
 * case-sensitive comparison in a fixed order where the first match wins.
 */
#include "tavik/agent/approval.hpp"

#include <algorithm>

namespace tavik::agent {

ApprovalPolicy ApprovalPolicy::from_config(const config::ApprovalConfig& config) {
    ApprovalPolicy p;
    p.default_level_ = config.default_level;
    p.whitelist_ = config.whitelist;
    p.blacklist_ = config.blacklist;
    p.timeout_secs_ = config.timeout_secs;
    return p;
}

ApprovalDecision ApprovalPolicy::decide(std::string_view tool) const {
    auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), tool) != list.end();
    };
    // The blacklist comes first, so a tool on both lists is blocked even when the level is
    // "allow".
    if (listed(blacklist_)) return ApprovalDecision::Block;
    if (listed(whitelist_)) return ApprovalDecision::Run;
    if (default_level_ == "confirm") return ApprovalDecision::Ask;
    if (default_level_ == "notify") return ApprovalDecision::RunAndReport;
    if (default_level_ == "allow") return ApprovalDecision::Run;
    return ApprovalDecision::Block;  // "deny" and every level we do not know
}

}  // namespace tavik::agent
