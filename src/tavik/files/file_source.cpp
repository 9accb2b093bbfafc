#include "tavik/files/file_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace tavik::files {

namespace asio = boost::asio;

struct FileSource::Pass : std::enable_shared_from_this<FileSource::Pass> {
    enum class State : std::uint8_t { Empty, Filling, Ready };
    struct Piece {
        std::vector<char> bytes;
        std::size_t len = 0;
        std::size_t pos = 0;
        State state = State::Empty;
    };

    asio::any_io_executor workers;
    int fd;
    std::uint64_t size;

    std::mutex mu;
    Piece pieces[2];
    int reading = 0;            // the piece that holds the next bytes to send
    int filling = 0;            // the piece that is filled next
    std::uint64_t next_fill = 0;  // file offset of the next piece to fill
    std::uint64_t sent = 0;
    bool paused = false;
    bool failed = false;
    std::function<void()> wake;

    // Under `mu`: the next piece to fill, if one is free and bytes are left.
    int claim_fill() {
        Piece& p = pieces[filling];
        if (p.state != State::Empty || next_fill >= size) return -1;
        p.state = State::Filling;
        p.len = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size - next_fill));
        p.pos = 0;
        const int which = filling;
        filling ^= 1;
        return which;
    }

    void fill(int which, std::uint64_t offset) {
        asio::post(workers, [self = shared_from_this(), which, offset] { self->fill_now(which, offset); });
    }

    // On a worker.
    void fill_now(int which, std::uint64_t offset) {
        Piece& p = pieces[which];
        std::size_t len;
        {
            std::lock_guard lock(mu);
            len = p.len;
            if (p.bytes.size() < kPieceSize) p.bytes.resize(kPieceSize);
        }
        std::size_t got = 0;
        bool ok = true;
        while (got < len) {
            const ssize_t n = ::pread(fd, p.bytes.data() + got, len - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // an error, or the file became shorter than it was
                ok = false;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        std::function<void()> to_wake;
        {
            std::lock_guard lock(mu);
            if (ok) {
                p.state = State::Ready;
            } else {
                failed = true;
            }
            if (paused) {
                paused = false;
                to_wake = wake;
            }
        }
        if (to_wake) to_wake();
    }
};

FileSource::FileSource(asio::any_io_executor workers, int fd, std::string path, const struct stat& seen)
    : workers_(std::move(workers)), fd_(fd), path_(std::move(path)), size_(static_cast<std::uint64_t>(seen.st_size)),
      mtime_(seen.st_mtim) {}

FileSource::~FileSource() {
    // A worker still reading holds its pass, not the descriptor's owner: it may see EBADF, and
    // that pass has no reader any more.
    if (pass_) {
        std::lock_guard lock(pass_->mu);
        pass_->wake = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
}

void FileSource::begin(std::function<void()> wake) {
    if (pass_) {
        std::lock_guard lock(pass_->mu);
        pass_->wake = nullptr;
    }
    pass_ = std::make_shared<Pass>();
    pass_->workers = workers_;
    pass_->fd = fd_;
    pass_->size = size_;
    pass_->wake = std::move(wake);
    std::pair<int, std::uint64_t> fills[2] = {{-1, 0}, {-1, 0}};
    {
        std::lock_guard lock(pass_->mu);
        for (auto& f : fills) {
            const std::uint64_t at = pass_->next_fill;
            f.first = pass_->claim_fill();
            if (f.first >= 0) {
                f.second = at;
                pass_->next_fill += pass_->pieces[f.first].len;
            }
        }
    }
    for (const auto& [which, at] : fills)
        if (which >= 0) pass_->fill(which, at);
}

net::UploadSource::Piece FileSource::read(char* out, std::size_t max) {
    if (!pass_) return {.failed = true};
    Pass& p = *pass_;
    int refill = -1;
    std::uint64_t refill_at = 0;
    Piece result;
    {
        std::lock_guard lock(p.mu);
        if (p.failed) return {.failed = true};
        if (p.sent >= p.size) return {};
        Pass::Piece& piece = p.pieces[p.reading];
        if (piece.state != Pass::State::Ready) {
            p.paused = true;
            return {.pause = true};
        }
        const std::size_t n = std::min(max, piece.len - piece.pos);
        std::memcpy(out, piece.bytes.data() + piece.pos, n);
        piece.pos += n;
        p.sent += n;
        result.n = n;
        if (piece.pos == piece.len) {
            piece.state = Pass::State::Empty;
            p.reading ^= 1;
            refill_at = p.next_fill;
            refill = p.claim_fill();
            if (refill >= 0) p.next_fill += p.pieces[refill].len;
        }
    }
    if (refill >= 0) p.fill(refill, refill_at);
    return result;
}

Result<void> FileSource::check() const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return std::unexpected(read_file_failed(path_, Error::from_errno(errno)));
    if (static_cast<std::uint64_t>(now.st_size) != size_ || now.st_mtim.tv_sec != mtime_.tv_sec ||
        now.st_mtim.tv_nsec != mtime_.tv_nsec)
        return std::unexpected(read_file_failed(path_, Error("file changed during upload")));
    return {};
}

Error read_file_failed(std::string_view path, Error cause) {
    return std::move(cause).context("read file failed: " + std::string(path));
}

}  // namespace tavik::files
