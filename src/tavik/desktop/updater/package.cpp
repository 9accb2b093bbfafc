/*
 * Downloads a package to a file while hashing its bytes and reporting progress. The file name
 * comes from the address and is checked before a request is built. Each received piece goes into
 * both the digest and the progress sum; once the transfer succeeds, the remaining sum is flushed,
 * the finished callback runs and the digest is closed, in that order.
 */
#include "tavik/desktop/updater/package.hpp"

#include <memory>

#include "tavik/update/download.hpp"

namespace tavik::desktop::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void ProgressCoalescer::add(std::uint64_t n) {
    pending_ += n;
    // Hands on the whole sum, not just one step: with a step of 65536, two pieces of 40000 give
    // one call with 80000.
    if (pending_ >= step_) flush();
}

void ProgressCoalescer::flush() {
    if (pending_ == 0) return;
    const std::uint64_t n = pending_;
    // Reset before the call, so that a sink which throws or calls back in does not get the same
    // bytes counted twice.
    pending_ = 0;
    sink_(n);
}

Result<std::string> package_file_name(std::string_view url) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The name becomes a path inside the download folder, so the dot names are refused; a slash
    // cannot occur after the last one. Any percent sign is refused rather than decoded, so
    // name%2Ftar fails.
    const bool safe = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
                      name.find('%') == std::string_view::npos;
    if (!safe) return failf("package address has no file name: {}", url);
    return std::string(name);
}

asio::awaitable<Result<DownloadedPackage>> download_package(std::string url, fs::path folder,
                                                            PackageCallbacks callbacks) {
    CO_TRY_LET(std::string name, package_file_name(url));
    struct State {
        update::Prehash hash;
        std::optional<std::uint64_t> total;
        std::unique_ptr<ProgressCoalescer> progress;
    };
    auto state = std::make_shared<State>();
    state->progress = std::make_unique<ProgressCoalescer>(
        [state_raw = state.get(), cb = callbacks.progress](std::uint64_t n) {
            if (cb) cb(n, state_raw->total);
        });
    update::DownloadRequest request;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", std::string(kUpdaterUserAgent)}};
    request.on_head = [state](const update::DownloadHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299)
            return failf("Download request failed with status: {}", head.status);
        state->total = head.content_length;
        return {};
    };
    const fs::path file = folder / name;
    auto download = update::download_to_file(
        url, file,
        [state](std::string_view piece) {
            state->hash.update(piece);
            state->progress->add(piece.size());
        },
        {}, std::move(request));
    CO_TRY_VOID(co_await std::move(download));
    // Reached only after a successful transfer. The last bytes, usually less than a step, must be
    // reported before finished runs.
    state->progress->flush();
    if (callbacks.finished) callbacks.finished();
    co_return DownloadedPackage{file, state->hash.final()};
}

}  // namespace tavik::desktop::updater
