#include "tavik/files/file_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "tavik/files/digests.hpp"

namespace tavik::files {

namespace asio = boost::asio;

struct FileSource::Pass : std::enable_shared_from_this<FileSource::Pass> {
    // A piece is filled, then hashed (in file order, so possibly after the other piece), and
    // only then handed out: its bytes are in the pass's digest before they can leave.
    enum class State : std::uint8_t { Empty, Filling, Filled, Ready };
    struct Piece {
        std::vector<char> bytes;
        std::size_t len = 0;
        std::size_t pos = 0;
        std::uint64_t offset = 0;
        State state = State::Empty;
    };

    asio::any_io_executor workers;
    int fd;
    std::uint64_t size;
    std::string sha256;  // what the digests saw

    std::mutex mu;
    Piece pieces[2];
    int reading = 0;              // the piece that holds the next bytes to send
    int filling = 0;              // the piece that is filled next
    std::uint64_t next_fill = 0;  // file offset of the next piece to fill
    std::uint64_t sent = 0;
    bool paused = false;
    std::function<void()> wake;
    // Why the pass cannot go on: a read error, or the file ended early.
    std::optional<Error> failure;
    // Bytes hashed so far, all from the start; one worker hashes at a time.
    std::uint64_t hashed = 0;
    bool hashing = false;
    Digests digest;
    // Set once the last piece is hashed: the bytes of this pass differ from those digested.
    bool changed = false;

    // Under `mu`: the next piece to fill, if one is free and bytes are left.
    int claim_fill() {
        Piece& p = pieces[filling];
        if (p.state != State::Empty || next_fill >= size) return -1;
        p.state = State::Filling;
        p.len = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, size - next_fill));
        p.pos = 0;
        p.offset = next_fill;
        const int which = filling;
        filling ^= 1;
        return which;
    }

    void fill(int which) {
        asio::post(workers, [self = shared_from_this(), which] { self->fill_now(which); });
    }

    // Under `mu`: the wake-up owed to a paused transfer, if any.
    std::function<void()> take_wake() {
        if (!paused) return {};
        paused = false;
        return wake;
    }

    // On a worker.
    void fill_now(int which) {
        Piece& p = pieces[which];
        std::size_t len;
        std::uint64_t offset;
        {
            std::lock_guard lock(mu);
            len = p.len;
            offset = p.offset;
            if (p.bytes.size() < kPieceSize) p.bytes.resize(kPieceSize);
        }
        std::size_t got = 0;
        std::optional<Error> error;
        while (got < len) {
            const ssize_t n = ::pread(fd, p.bytes.data() + got, len - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = Error::from_errno(errno);
                break;
            }
            if (n == 0) {
                error = Error("file changed during upload");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        const bool failed = error.has_value();
        std::function<void()> to_wake;
        {
            std::lock_guard lock(mu);
            if (failed) {
                if (!failure) failure = std::move(error);
                to_wake = take_wake();
            } else {
                p.state = State::Filled;
            }
        }
        if (to_wake) to_wake();
        if (!failed) hash_in_order();
    }

    // On a worker: hashes every filled piece that comes next in the file, then hands it out.
    void hash_in_order() {
        for (;;) {
            Piece* next = nullptr;
            {
                std::lock_guard lock(mu);
                if (hashing) return;  // the worker that hashes takes this piece too
                for (Piece& q : pieces)
                    if (q.state == State::Filled && q.offset == hashed) next = &q;
                if (!next) return;
                hashing = true;
            }
            digest.sha256(std::string_view(next->bytes.data(), next->len));
            const bool last = next->offset + next->len == size;
            const bool differs = last && digest.finish().second != sha256;
            std::function<void()> to_wake;
            {
                std::lock_guard lock(mu);
                hashing = false;
                hashed += next->len;
                changed = differs;
                next->state = State::Ready;
                to_wake = take_wake();
            }
            if (to_wake) to_wake();
        }
    }
};

FileSource::FileSource(asio::any_io_executor workers, int fd, std::string path, const struct stat& seen,
                       std::uint64_t length, std::string sha256)
    : workers_(std::move(workers)),
      fd_(fd),
      path_(std::move(path)),
      size_(length),
      sha256_(std::move(sha256)),
      seen_(seen) {}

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
    pass_->sha256 = sha256_;
    pass_->wake = std::move(wake);
    int fills[2] = {-1, -1};
    {
        std::lock_guard lock(pass_->mu);
        for (int& which : fills) {
            which = pass_->claim_fill();
            if (which >= 0) pass_->next_fill += pass_->pieces[which].len;
        }
    }
    for (int which : fills)
        if (which >= 0) pass_->fill(which);
}

net::UploadSource::Piece FileSource::read(char* out, std::size_t max) {
    if (!pass_) return {.failed = true};
    Pass& p = *pass_;
    int refill = -1;
    Piece result;
    {
        std::lock_guard lock(p.mu);
        if (p.failure) return {.failed = true};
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
            refill = p.claim_fill();
            if (refill >= 0) p.next_fill += p.pieces[refill].len;
        }
    }
    if (refill >= 0) p.fill(refill);
    return result;
}

Result<void> FileSource::check() const {
    if (pass_) {
        std::lock_guard lock(pass_->mu);
        if (pass_->failure) return std::unexpected(read_file_failed(path_, *pass_->failure));
        if (pass_->changed) return std::unexpected(read_file_failed(path_, Error("file changed during upload")));
    }
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return std::unexpected(read_file_failed(path_, Error::from_errno(errno)));
    if (!same_status(seen_, now)) return std::unexpected(read_file_failed(path_, Error("file changed during upload")));
    return {};
}

Error read_file_failed(std::string_view path, Error cause) {
    return std::move(cause).context("read file failed: " + std::string(path));
}

bool same_status(const struct stat& seen, const struct stat& now) {
    const auto same_time = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return seen.st_size == now.st_size && same_time(seen.st_mtim, now.st_mtim) && same_time(seen.st_ctim, now.st_ctim);
}

}  // namespace tavik::files
