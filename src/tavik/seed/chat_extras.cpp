/*
 * Turns chat, branch, message and folder calls into REST requests and puts a short-lived cache in
 * front of the branch-name lookup. A branch-name call looks in the cache, waits for its chat's
 * fetch lock, looks again, and only then asks the server and stores a successful reply. The other
 * calls build their query or body and go straight to the REST client. Cached names and fetch locks
 * sit in one shared object behind two mutexes, neither of which is held while a coroutine is
 * suspended.
 */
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
    // With room for one token the first send completes at once and a second waits until the token
    // is taken out. With room for none, even the first send would wait for a receiver.
    explicit FetchLock(const asio::any_io_executor& ex) : ch_(ex, 1) {}
    // as_tuple hands a failed send back as an error code where an exception would otherwise be
    // thrown, so a cancelled wait gives false. The caller then holds no token and must not call
    // unlock.
    asio::awaitable<bool> lock() {
        auto [ec] = co_await ch_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    // Taking the token out lets the next pending send complete, which passes the lock to a waiter.
    // It never suspends, so a destructor can call it. Only the holder may do so: another caller
    // would remove the holder's token and let a second coroutine in.
    void unlock() {
        ch_.try_receive([](boost::system::error_code) {});
    }

private:
    // The concurrent variant is needed because calls for one chat may run on different threads.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

struct CachedBranchNames {
    // Taken when the reply is stored, not when the request is sent, so a slow request does not use
    // up the entry's lifetime.
    Clock::time_point fetched_at;
    std::vector<records::ChatBranchName> names;
};

// A fetch time later than now counts as age zero. The limit itself is excluded: at 799 ms an entry
// is fresh, at exactly 800 ms it is not.
bool fresh(const CachedBranchNames& e, Clock::time_point now) {
    auto age = now > e.fetched_at ? now - e.fetched_at : Clock::duration::zero();
    return age < ChatExtrasClient::kBranchNamesTtl;
}

std::string debug_i64(const std::optional<std::int64_t>& v) { return text::debug_option(v); }

QueryPairs single_id_pair(std::int64_t id) {
    QueryPairs q;
    q.emplace_back(std::string("id"), std::to_string(id));
    return q;
}

}  // namespace

// names_mu guards branch_names and locks_mu guards fetch_locks. No code path takes both at once,
// so there is no lock order to keep.
struct ChatExtrasClient::Cache {
    std::mutex names_mu;
    std::unordered_map<std::int64_t, CachedBranchNames> branch_names;
    // A chat's entry lives while `users` (holders and waiters) is above zero, so the map holds
    // only the chats being fetched right now, not every chat seen since sign-in.
    struct LockEntry {
        std::shared_ptr<FetchLock> lock;
        std::size_t users = 0;
    };
    std::mutex locks_mu;
    std::unordered_map<std::int64_t, LockEntry> fetch_locks;

    // Finding the entry and counting the caller happen under one hold of locks_mu. Otherwise a
    // release in between could erase the entry, and two callers would wait on different locks for
    // one chat. Each call needs exactly one release_lock_use.
    std::shared_ptr<FetchLock> acquire_lock_use(std::int64_t chat_id, const asio::any_io_executor& ex) {
        std::lock_guard lock(locks_mu);
        auto& entry = fetch_locks[chat_id];
        if (!entry.lock) entry.lock = std::make_shared<FetchLock>(ex);
        ++entry.users;
        return entry.lock;
    }
    // With a holder and one waiter users is 2: the first release leaves 1 and keeps the entry, the
    // second reaches 0 and erases it.
    void release_lock_use(std::int64_t chat_id) {
        std::lock_guard lock(locks_mu);
        auto it = fetch_locks.find(chat_id);
        if (it != fetch_locks.end() && --it->second.users == 0) fetch_locks.erase(it);
    }

    // Returns a copy made under the mutex, so the caller can move from it while others change the
    // map. A stale entry is a miss but stays in place until list_branch_names next stores a reply.
    // A cached empty list is a hit, distinct from nullopt.
    std::optional<std::vector<records::ChatBranchName>> lookup(std::int64_t chat_id) {
        std::lock_guard lock(names_mu);
        auto it = branch_names.find(chat_id);
        if (it == branch_names.end() || !fresh(it->second, Clock::now())) return std::nullopt;
        return it->second.names;
    }
};

namespace {

// One use of a chat's fetch lock, from the wait to the release: unlocks when it locked, then
// gives the use back so that the last one out removes the chat's entry.
struct FetchLockUse {
    // Must stay declared before lock: members are initialised in declaration order, and the
    // initialiser of lock calls through cache after c has been moved from.
    std::shared_ptr<ChatExtrasClient::Cache> cache;
    std::int64_t chat_id = 0;
    std::shared_ptr<FetchLock> lock;
    // Set by list_branch_names once the wait has ended. It stays false if the wait is cancelled,
    // and the destructor then gives back the use without unlocking.
    bool locked = false;
    FetchLockUse(std::shared_ptr<ChatExtrasClient::Cache> c, std::int64_t id, const asio::any_io_executor& ex)
        : cache(std::move(c)), chat_id(id), lock(cache->acquire_lock_use(id, ex)) {}
    // A copy would release the same use twice and bring the count to zero while others still wait.
    FetchLockUse(const FetchLockUse&) = delete;
    FetchLockUse& operator=(const FetchLockUse&) = delete;
    // Unlocking comes first so that the entry is still in the map while the lock is held. In the
    // other order the entry could vanish early and a newcomer would create a second lock for the
    // same chat.
    ~FetchLockUse() {
        if (locked) lock->unlock();
        cache->release_lock_use(chat_id);
    }
};

}  // namespace

QueryPairs ChatFolderReferenceQuery::pairs() const {
    QueryPairs q;
    q.emplace_back("folderId", std::to_string(folder_id));
    if (name) q.emplace_back("name", *name);
    // The outer test is for presence, so a pinned value of false is sent as "false" and only an
    // unset one is left out.
    if (pinned) q.emplace_back("pinned", *pinned ? "true" : "false");
    if (order_by) q.emplace_back("orderBy", *order_by);
    q.emplace_back("page", std::to_string(page));
    q.emplace_back("size", std::to_string(size));
    return q;
}

// kind and referenceTypes are sent even when empty; only the optional members can drop out.
QueryPairs FolderReferenceListQuery::pairs() const {
    QueryPairs q;
    q.emplace_back("kind", kind);
    q.emplace_back("folderId", std::to_string(folder_id));
    q.emplace_back("referenceTypes", reference_types);
    if (keywords) q.emplace_back("keywords", *keywords);
    if (order_by) q.emplace_back("orderBy", *order_by);
    if (app_types) q.emplace_back("appTypes", *app_types);
    q.emplace_back("page", std::to_string(page));
    q.emplace_back("size", std::to_string(size));
    return q;
}

ChatExtrasClient::ChatExtrasClient(SeedRestClient rest) : rest_(std::move(rest)), cache_(std::make_shared<Cache>()) {}

// The folder matters only without a positive chat id. Chat 0 with folder 7 and an empty name gives
// chatId=0 and folderId=7; chat 12 with folder 7 gives chatId=12 alone.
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
    // This first look needs no fetch lock, so a hit does not wait behind a running request.
    if (auto hit = cache_->lookup(chat_id)) {
        TLOG_DEBUG(kTarget, "Branch names cache hit", {"chat_id", chat_id});
        co_return std::move(*hit);
    }
    auto ex = co_await asio::this_coro::executor;
    // Created before the wait so that waiters count as users too. It lives until the coroutine
    // ends, so the returns below release the lock on success and failure alike, and only after the
    // reply is stored.
    FetchLockUse use(cache_, chat_id, ex);
    use.locked = co_await use.lock->lock();
    if (!use.locked)
        co_return std::unexpected(
            SeedRestError{{}, {}, {}, std::string("seed REST request failed: request cancelled")});
    // The previous holder may just have stored the names. Of three calls arriving together, the
    // first fetches and the other two find its entry here, as long as it is still under 800 ms
    // old.
    if (auto hit = cache_->lookup(chat_id)) {
        TLOG_DEBUG(kTarget, "Branch names cache hit (after lock)", {"chat_id", chat_id});
        co_return std::move(*hit);
    }
    TLOG_DEBUG(kTarget, "Fetching chat branch names", {"chat_id", chat_id});
    QueryPairs query;
    query.emplace_back(std::string("chatId"), std::to_string(chat_id));
    auto fetched = co_await rest_.get_query<std::vector<records::ChatBranchName>>("/kelm/user/chat/branch/names",
                                                                                  query);
    // Failures are not cached, so the next waiter finds no fresh entry and sends its own request.
    if (!fetched) co_return fetched;
    {
        std::lock_guard lock(cache_->names_mu);
        auto now = Clock::now();
        // Expired entries of all chats are removed only here, which keeps the map from growing
        // with every chat ever looked up. The same now stamps the new entry.
        std::erase_if(cache_->branch_names, [&](const auto& kv) { return !fresh(kv.second, now); });
        cache_->branch_names[chat_id] = CachedBranchNames{now, *fetched};
    }
    co_return fetched;
}

// Counts chats, not callers: five calls waiting on one chat count as one.
std::size_t ChatExtrasClient::fetch_locks_in_use() const {
    std::lock_guard lock(cache_->locks_mu);
    return cache_->fetch_locks.size();
}

// An empty name is treated as absent, but a sequence of 0 is sent. Chat 5 with an empty name,
// sequence 0 and size 20 gives chatId=5, latestSequence=0, size=20.
QueryPairs ChatExtrasClient::branch_messages_query(std::int64_t chat_id, const std::optional<std::string>& name,
                                                   std::optional<std::int64_t> latest_sequence, std::uint32_t size) {
    QueryPairs q;
    q.emplace_back("chatId", std::to_string(chat_id));
    if (name && !name->empty()) q.emplace_back("name", *name);
    if (latest_sequence) q.emplace_back("latestSequence", std::to_string(*latest_sequence));
    q.emplace_back("size", std::to_string(size));
    return q;
}

// The query is held by reference and read only once the coroutine is awaited, so it must still be
// alive then.
asio::awaitable<SeedResult<records::SpringPage<records::FolderReference>>>
ChatExtrasClient::list_chat_folder_references(const ChatFolderReferenceQuery& query) const {
    TLOG_DEBUG(kTarget, "Fetching chat folder reference list", {"folder_id", query.folder_id}, {"page", query.page},
               {"size", query.size});
    // A named local lives in the coroutine frame, so the pairs last until the awaited request has
    // finished.
    const QueryPairs pairs = query.pairs();
    co_return co_await rest_.get_query<records::SpringPage<records::FolderReference>>(
        "/kelm/user/chat/folder/reference/list", pairs);
}

asio::awaitable<SeedResult<records::SpringPage<records::FolderReference>>> ChatExtrasClient::list_folder_references(
    const FolderReferenceListQuery& query) const {
    TLOG_DEBUG(kTarget, "Fetching folder reference list", {"kind", query.kind}, {"folder_id", query.folder_id},
               {"reference_types", query.reference_types}, {"page", query.page}, {"size", query.size});
    const QueryPairs pairs = query.pairs();
    co_return co_await rest_.get_query<records::SpringPage<records::FolderReference>>(
        "/kelm/user/folder/reference/list", pairs);
}

asio::awaitable<SeedResult<records::Ack>> ChatExtrasClient::delete_branch(std::int64_t chat_id,
                                                                          std::int64_t branch_id) const {
    TLOG_INFO(kTarget, "Deleting branch", {"chat_id", chat_id}, {"branch_id", branch_id});
    QueryPairs pairs;
    pairs.emplace_back("chatId", std::to_string(chat_id));
    pairs.emplace_back("branchId", std::to_string(branch_id));
    co_return co_await rest_.delete_query<records::Ack>("/kelm/user/chat/branch", pairs);
}

asio::awaitable<SeedResult<records::Ack>> ChatExtrasClient::rename_branch(std::int64_t chat_id, std::int64_t branch_id,
                                                                          std::string name) const {
    // Logged before the next line moves the name away.
    TLOG_INFO(kTarget, "Renaming branch", {"chat_id", chat_id}, {"branch_id", branch_id}, {"name", name});
    // Both ids have the same type, so swapping them would compile; the order must follow the
    // members of BranchRenameBody.
    const BranchRenameBody body{chat_id, branch_id, std::move(name)};
    co_return co_await rest_.put_json<records::Ack>("/kelm/user/chat/branch/rename", body);
}

asio::awaitable<SeedResult<records::ChatMessageStatusVo>> ChatExtrasClient::get_message_status(
    std::int64_t message_id) const {
    TLOG_DEBUG(kTarget, "Fetching chat message status", {"message_id", message_id});
    const QueryPairs pairs = single_id_pair(message_id);
    co_return co_await rest_.get_query<records::ChatMessageStatusVo>("/kelm/user/chat/message/status", pairs);
}

asio::awaitable<SeedResult<records::ReasonedContentVo>> ChatExtrasClient::get_message_reasoned_content(
    std::int64_t message_id) const {
    TLOG_DEBUG(kTarget, "Fetching message reasoned content", {"message_id", message_id});
    const QueryPairs pairs = single_id_pair(message_id);
    co_return co_await rest_.get_query<records::ReasonedContentVo>("/kelm/user/chat/message/reasoned/content", pairs);
}

asio::awaitable<SeedResult<std::vector<records::ChatMessageNodeVo>>> ChatExtrasClient::list_branch_messages(
    std::int64_t chat_id, std::optional<std::string> name, std::optional<std::int64_t> latest_sequence,
    std::uint32_t size) const {
    TLOG_DEBUG(kTarget, "Fetching branch message list", {"chat_id", chat_id}, {"name", text::debug_option(name)},
               {"latest_sequence", debug_i64(latest_sequence)}, {"size", size});
    const QueryPairs pairs = branch_messages_query(chat_id, name, latest_sequence, size);
    co_return co_await rest_.get_query<std::vector<records::ChatMessageNodeVo>>("/kelm/user/chat/branch/message/list",
                                                                                pairs);
}

asio::awaitable<SeedResult<records::Ack>> ChatExtrasClient::pick_message(std::int64_t node_id,
                                                                         std::int64_t message_id) const {
    TLOG_INFO(kTarget, "Picking node message", {"node_id", node_id}, {"message_id", message_id});
    // The node comes first and the message second, both of one type. A message id of 0 goes out
    // like any other value, with no separate path for clearing.
    const PickMessageBody body{node_id, message_id};
    co_return co_await rest_.put_json<records::Ack>("/kelm/user/chat/branch/message/picking", body);
}

}  // namespace tavik::seed
