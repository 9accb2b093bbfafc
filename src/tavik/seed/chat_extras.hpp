#pragma once
// The cloud chat-branch calls with a short shared cache of branch names:
//   get_branch_detail(chat, name, folder)  GET /kelm/user/chat/branch/detail, never cached
//   list_branch_names(chat)                GET /kelm/user/chat/branch/names, cached 800 ms
// Concurrent `list_branch_names` calls for one chat cost one remote call: a per-chat fetch lock
// and a second look into the cache after taking it. Copies share one cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/records/cloud_chat.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::seed {

class ChatExtrasClient {
public:
    static constexpr std::chrono::milliseconds kBranchNamesTtl{800};

    explicit ChatExtrasClient(SeedRestClient rest);

    const SeedRestClient& rest() const { return rest_; }

    boost::asio::awaitable<SeedResult<records::ChatBranchDetailVo>> get_branch_detail(
        std::int64_t chat_id, std::optional<std::string> name, std::optional<std::int64_t> folder_id) const;
    boost::asio::awaitable<SeedResult<std::vector<records::ChatBranchName>>> list_branch_names(
        std::int64_t chat_id) const;

    // The query pairs of get_branch_detail (exposed for tests).
    static QueryPairs branch_detail_query(std::int64_t chat_id, const std::optional<std::string>& name,
                                          std::optional<std::int64_t> folder_id);

    struct Cache;

private:
    SeedRestClient rest_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace tavik::seed
