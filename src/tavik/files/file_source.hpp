#pragma once
// The bytes of an open file as the body of an upload, read ahead of the transfer by a worker
// into two pieces of kPieceSize bytes, so that one upload holds about 1 MiB of the file at most
// whatever its size, and the transfer's callback never waits for the disk: when neither piece
// is ready it pauses the transfer, and the worker that fills one wakes it again.
//
// The descriptor stays open from the digests to the end of the upload. Every pass takes the
// SHA-256 of the bytes it hands out, on the workers and in file order, so that what the store
// received can be held against what the digests describe. `check` (before each attempt, and
// again once the store has answered) fails when the file's size, modification or change time
// differ from those seen when the digests were taken, when a pass could not read the file, or
// when a whole pass handed out other bytes than those digested: an upload whose bytes may
// differ from its digests is never confirmed.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tavik/error.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::files {

inline constexpr std::size_t kPieceSize = 256 * 1024;

class FileSource final : public net::UploadSource {
public:
    // Takes over `fd`. `seen` is the file's status when it was digested; `length` and `sha256`
    // (lower-case hexadecimal) describe the bytes digested. The length is what was read, not
    // the size the file reports, which may differ (files under /proc and /sys).
    FileSource(boost::asio::any_io_executor workers, int fd, std::string path, const struct stat& seen,
               std::uint64_t length, std::string sha256);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    void begin(std::function<void()> wake) override;
    Piece read(char* out, std::size_t max) override;
    Result<void> check() const override;

    struct Pass;

private:
    boost::asio::any_io_executor workers_;
    int fd_;
    std::string path_;
    std::uint64_t size_;
    std::string sha256_;
    struct stat seen_;
    // One pass over the file per transfer; a worker still filling a piece of an earlier pass
    // writes into that pass, never into this one.
    std::shared_ptr<Pass> pass_;
};

// "read file failed: <path>", the way every failure to read an upload's file reads.
Error read_file_failed(std::string_view path, Error cause);

// Whether the file's status still is the one seen: size, modification and change time.
bool same_status(const struct stat& seen, const struct stat& now);

}  // namespace tavik::files
