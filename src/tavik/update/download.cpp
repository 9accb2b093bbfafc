/*
 * Streams the body of an HTTP GET into a new file, as one coroutine. It opens the request, shows
 * the head to the caller, judges the status and only then creates the file; after that each piece
 * goes to the callback and to disk before the next is requested. One timer, set again before each
 * wait on the network, limits silence and not total time. File calls go through run_blocking and
 * share ownership of the descriptor with the coroutine.
 */
#include "tavik/update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/blocking.hpp"
#include "tavik/io/file.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kDownloadRedirects = 10;

// A descriptor shared with the blocking writes, closed by whoever lets go last.
struct DownloadFd {
    int fd = -1;
    explicit DownloadFd(int f) : fd(f) {}
    // A copy would close the same number twice, and the second close could hit a file opened in
    // the meantime.
    DownloadFd(const DownloadFd&) = delete;
    DownloadFd& operator=(const DownloadFd&) = delete;
    ~DownloadFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads digits only, so a sign, a space or an empty text gives no length. Nineteen digits reach at
// most 9999999999999999999, which fits 64 bits, so the sum cannot overflow; "120" builds up as 1,
// 12, 120.
std::optional<std::uint64_t> decimal_length(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

Error timed_out() { return Error("no data received for too long (timed out)"); }

}  // namespace

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> download_to_file(std::string url, fs::path file,
                                               std::function<void(std::string_view)> on_piece, DownloadLimits limits,
                                               DownloadRequest request) {
    auto ex = co_await asio::this_coro::executor;
    // A client of its own: the site may be reached through a proxy of the environment.
    net::HttpClient client = net::HttpClient::create(ex, {.connect_timeout = limits.connect});
    net::HttpRequest req;
    req.url = url;
    req.max_redirects = kDownloadRedirects;
    for (auto& [name, value] : request.headers) req.headers.push_back({std::move(name), std::move(value)});
    asio::steady_timer timer(ex);

    // This one period covers the whole opening of the request, as the timer is not set again until
    // the body is read.
    timer.expires_after(limits.stall);
    auto open = client.open(std::move(req));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator runs both sides and cancels the loser; index 0 is the reply, 1 the timer. With
    // as_tuple the timer's error code comes back as a value, so a cancelled wait does not throw.
    auto head_race = std::move(open) || std::move(wait);
    auto opened = co_await std::move(head_race);
    if (opened.index() == 1) co_return std::unexpected(timed_out().context("download request failed"));
    auto stream_result = std::move(std::get<0>(opened));
    if (!stream_result) co_return std::unexpected(std::move(stream_result).error().context("download request failed"));
    std::unique_ptr<net::HttpStream> stream = std::move(*stream_result);
    const int status = stream->status();
    if (request.on_head) {
        DownloadHead head{status, std::nullopt};
        if (auto length = stream->header("Content-Length")) head.content_length = decimal_length(*length);
        CO_TRY_VOID(request.on_head(head));
    }
    // Judged before the file is created, so a refused status such as 404 leaves nothing on disk.
    if (status < 200 || status > 299)
        co_return failf("download failed: HTTP {} for {}", text::status_text(status), url);

    const std::string write_context = "failed to write archive to " + file.string();
    auto create = async::run_blocking<Result<std::shared_ptr<DownloadFd>>>(
        [file]() -> Result<std::shared_ptr<DownloadFd>> {
            // O_EXCL makes an existing path an error, so no earlier file is overwritten or
            // appended to.
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return fail_errno(errno);
            return std::make_shared<DownloadFd>(fd);
        });
    auto created = co_await std::move(create);
    if (!created) co_return std::unexpected(std::move(created).error().context(write_context));
    std::shared_ptr<DownloadFd> out = std::move(*created);

    while (true) {
        // Set again for each piece: with a 30 second limit, a piece every 20 seconds may go on for
        // hours. Time spent writing to disk does not count, since the write is finished by now.
        timer.expires_after(limits.stall);
        auto next = stream->next();
        auto stall = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto piece_race = std::move(next) || std::move(stall);
        auto got = co_await std::move(piece_race);
        if (got.index() == 1) co_return std::unexpected(timed_out().context("failed to read download response body"));
        auto piece = std::move(std::get<0>(got));
        if (!piece)
            co_return std::unexpected(std::move(piece).error().context("failed to read download response body"));
        // A result without a piece marks the end of the body, as opposed to an error.
        if (!*piece) break;
        std::string chunk = std::move(**piece);
        // Must come before the write, which moves the chunk away. The callback therefore also sees
        // a piece whose write then fails.
        if (on_piece) on_piece(chunk);
        auto write = async::run_blocking<Result<void>>(
            [out, chunk = std::move(chunk)] { return io::write_all(out->fd, chunk); });
        auto wrote = co_await std::move(write);
        if (!wrote) co_return std::unexpected(std::move(wrote).error().context(write_context));
    }
    // Success is reported only after the flush, so a disk error that shows up late still fails the
    // download.
    auto finish = async::run_blocking<Result<void>>([out]() -> Result<void> {
        if (::fsync(out->fd) != 0) return fail_errno(errno);
        return {};
    });
    auto finished = co_await std::move(finish);
    if (!finished) co_return std::unexpected(std::move(finished).error().context(write_context));
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace tavik::update
