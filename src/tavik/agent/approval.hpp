#pragma once
// Which tool calls of an agent turn run, and how the user is asked about the rest.
//
// The policy is built from the configuration's [approval] table: a tool on the blacklist is
// blocked, one on the whitelist runs; for every other tool `default_level` decides:
//   "confirm"  ask the user first          "notify"  run, then tell the user
//   "allow"    run                         "deny"    block
// Any other text, the empty one included (an [approval] table without `default_level`), blocks:
// an unknown level is never read as permission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/config/app_config.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::agent {

enum class ApprovalDecision : std::uint8_t { Run, RunAndReport, Ask, Block };

class ApprovalPolicy {
public:
    static ApprovalPolicy from_config(const config::ApprovalConfig& config);

    ApprovalDecision decide(std::string_view tool) const;
    // How long an asked user has to answer.
    std::uint64_t timeout_secs() const { return timeout_secs_; }

private:
    std::string default_level_;
    std::vector<std::string> whitelist_;
    std::vector<std::string> blacklist_;
    std::uint64_t timeout_secs_ = 290;
};

// The same fields as the approval request the cloud link carries.
struct ApprovalRequest {
    std::string approval_id;  // a fresh version 4 UUID
    std::optional<std::string> request_id;
    std::uint64_t session_id = 0;
    std::string tool;
    json::Value args;
    std::string description;
};

// How a turn reaches the user. The turn waits for `request` at most the policy's timeout and
// drops the pending answer after that.
class ApprovalHandler {
public:
    virtual ~ApprovalHandler() = default;
    // true: approved; false: declined.
    virtual boost::asio::awaitable<Result<bool>> request(ApprovalRequest request) = 0;
    // A tool that ran under "notify", with its result.
    virtual boost::asio::awaitable<void> report(std::string tool, json::Value parameters, json::Value result) = 0;
};

}  // namespace tavik::agent
