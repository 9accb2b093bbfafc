#include "tavik/seed/chat_extras.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/log/log.hpp"
#include "tavik/text/debug_quote.hpp"

namespace tavik::seed {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tavik::seed::chat_extras";

// A lock that a coroutine waits for without blocking its thread: a channel with room for one
// token; holding the lock is having put the token in.
class FetchLock {
public:
    explicit FetchLock(const asio::any_io_executor& ex) : ch_(ex, 1) {}
    asio::awaitable<bool> lock() {
        auto [ec] = co_await ch_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    void unlock() {
        ch_.try_receive([](boost::system::error_code) {});
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct Unlock {
    std::shared_ptr<FetchLock> l;
    ~Unlock() {
        if (l) l->unlock();
    }
};

struct CachedBranchNames {
    Clock::time_point fetched_at;
    std::vector<records::ChatBranchName> names;
};

bool fresh(const CachedBranchNames& e, Clock::time_point now) {
    auto age = now > e.fetched_at ? now - e.fetched_at : Clock::duration::zero();
    return age < ChatExtrasClient::kBranchNamesTtl;
}

std::string debug_i64(const std::optional<std::int64_t>& v) { return text::debug_option(v); }

}  // namespace

struct ChatExtrasClient::Cache {
    std::mutex names_mu;
    std::unordered_map<std::int64_t, CachedBranchNames> branch_names;
    std::mutex locks_mu;
    std::unordered_map<std::int64_t, std::shared_ptr<FetchLock>> fetch_locks;

    std::optional<std::vector<records::ChatBranchName>> lookup(std::int64_t chat_id) {
        std::lock_guard lock(names_mu);
        auto it = branch_names.find(chat_id);
        if (it == branch_names.end() || !fresh(it->second, Clock::now())) return std::nullopt;
        return it->second.names;
    }
};

ChatExtrasClient::ChatExtrasClient(SeedRestClient rest) : rest_(std::move(rest)), cache_(std::make_shared<Cache>()) {}

QueryPairs ChatExtrasClient::branch_detail_query(std::int64_t chat_id, const std::optional<std::string>& name,
                                                 std::optional<std::int64_t> folder_id) {
    QueryPairs q{{"chatId", std::to_string(chat_id)}};
    if (name && !name->empty()) q.emplace_back("name", *name);
    if (chat_id <= 0 && folder_id) q.emplace_back("folderId", std::to_string(*folder_id));
    return q;
}

asio::awaitable<SeedResult<records::ChatBranchDetailVo>> ChatExtrasClient::get_branch_detail(
    std::int64_t chat_id, std::optional<std::string> name, std::optional<std::int64_t> folder_id) const {
    TLOG_DEBUG(kTarget, "Fetching chat branch detail", {"chat_id", chat_id}, {"name", text::debug_option(name)},
               {"folder_id", debug_i64(folder_id)});
    co_return co_await rest_.get_query<records::ChatBranchDetailVo>("/kelm/user/chat/branch/detail",
                                                                     branch_detail_query(chat_id, name, folder_id));
}

asio::awaitable<SeedResult<std::vector<records::ChatBranchName>>> ChatExtrasClient::list_branch_names(
    std::int64_t chat_id) const {
    if (auto hit = cache_->lookup(chat_id)) {
        TLOG_DEBUG(kTarget, "Branch names cache hit", {"chat_id", chat_id});
        co_return std::move(*hit);
    }
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<FetchLock> chat_lock;
    {
        std::lock_guard lock(cache_->locks_mu);
        auto& slot = cache_->fetch_locks[chat_id];
        if (!slot) slot = std::make_shared<FetchLock>(ex);
        chat_lock = slot;
    }
    if (!co_await chat_lock->lock())
        co_return std::unexpected(SeedRestError{{}, {}, {}, std::string("seed REST request failed: request cancelled")});
    Unlock unlock{chat_lock};
    if (auto hit = cache_->lookup(chat_id)) {
        TLOG_DEBUG(kTarget, "Branch names cache hit (after lock)", {"chat_id", chat_id});
        co_return std::move(*hit);
    }
    TLOG_DEBUG(kTarget, "Fetching chat branch names", {"chat_id", chat_id});
    QueryPairs query;
    query.emplace_back(std::string("chatId"), std::to_string(chat_id));
    auto fetched =
        co_await rest_.get_query<std::vector<records::ChatBranchName>>("/kelm/user/chat/branch/names", query);
    if (!fetched) co_return fetched;
    {
        std::lock_guard lock(cache_->names_mu);
        auto now = Clock::now();
        std::erase_if(cache_->branch_names, [&](const auto& kv) { return !fresh(kv.second, now); });
        cache_->branch_names[chat_id] = CachedBranchNames{now, *fetched};
    }
    co_return fetched;
}

}  // namespace tavik::seed
