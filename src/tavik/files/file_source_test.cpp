#include "tavik/files/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavik/async/blocking.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::files {
namespace {

// Reads a whole pass as a transfer would: small reads, waiting for the wake-up after a pause.
struct Reader {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    int pauses = 0;

    std::optional<std::string> pass(FileSource& src, std::size_t read_size) {
        src.begin([this] {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        });
        std::string out;
        std::vector<char> buf(read_size);
        for (;;) {
            auto piece = src.read(buf.data(), buf.size());
            if (piece.failed) return std::nullopt;
            if (piece.pause) {
                ++pauses;
                std::unique_lock lock(mu);
                if (!cv.wait_for(lock, std::chrono::seconds(20), [this] { return woken; })) return std::nullopt;
                woken = false;
                continue;
            }
            if (piece.n == 0) return out;
            out.append(buf.data(), piece.n);
        }
    }
};

std::shared_ptr<FileSource> open_source(boost::asio::io_context& io, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    return std::make_shared<FileSource>(async::blocking_executor(io.get_executor()), fd, path, st);
}

TEST(FileSource, StreamsTheFileAgainOnEveryPass) {
    test_support::TempDir dir;
    const auto path = (dir.path / "f").string();
    std::string content;
    for (std::size_t i = 0; i < kPieceSize * 5 + 123; ++i) content.push_back(static_cast<char>('a' + i % 23));
    std::ofstream(path, std::ios::binary) << content;
    boost::asio::io_context io;
    auto src = open_source(io, path);
    EXPECT_EQ(src->size(), content.size());
    Reader reader;
    for (std::size_t read_size : {16384u, 100000u, 1u << 20}) {
        auto got = reader.pass(*src, read_size);
        ASSERT_TRUE(got) << read_size;
        EXPECT_TRUE(*got == content) << read_size;
    }
    EXPECT_GT(reader.pauses, 0);  // the first read of a pass finds nothing ready yet
}

TEST(FileSource, EmptyFileAndChanges) {
    test_support::TempDir dir;
    const auto path = (dir.path / "e").string();
    std::ofstream(path) << "";
    boost::asio::io_context io;
    auto src = open_source(io, path);
    Reader reader;
    EXPECT_EQ(reader.pass(*src, 10), "");
    EXPECT_TRUE(src->check());

    std::ofstream(path, std::ios::app) << "more";
    auto changed = src->check();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "read file failed: " + path);
    EXPECT_EQ(changed.error().root(), "file changed during upload");
}

TEST(FileSource, ShortenedFileFailsThePass) {
    test_support::TempDir dir;
    const auto path = (dir.path / "s").string();
    std::ofstream(path, std::ios::binary) << std::string(kPieceSize * 3, 'x');
    boost::asio::io_context io;
    auto src = open_source(io, path);
    ::truncate(path.c_str(), 10);
    Reader reader;
    EXPECT_EQ(reader.pass(*src, 65536), std::nullopt);
}

}  // namespace
}  // namespace tavik::files
