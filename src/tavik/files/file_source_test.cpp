#include "tavik/files/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavik/async/blocking.hpp"
#include "tavik/files/digests.hpp"
#include "tavik/files/metadata.hpp"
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

std::string sha256_of(std::string_view bytes) {
    Digests d;
    d.update(bytes);
    return d.finish().second;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A source over the file as it is now, as describing it would leave one.
std::shared_ptr<FileSource> open_source(boost::asio::io_context& io, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const std::string bytes = file_bytes(path);
    return std::make_shared<FileSource>(async::blocking_executor(io.get_executor()), fd, path, st, bytes.size(),
                                        sha256_of(bytes));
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
        // The pass's own digest, taken piece by piece in file order, matches.
        EXPECT_TRUE(src->check()) << read_size;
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
    auto failed = src->check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "read file failed: " + path);
}

// Bytes that differ from those digested, with nothing in the file's status to tell (a write
// within the same clock tick, or times set back), still fail the check once a pass sent them.
TEST(FileSource, APassOfOtherBytesFailsTheCheck) {
    test_support::TempDir dir;
    const auto path = (dir.path / "w").string();
    const std::string content(kPieceSize * 2 + 9, 'a');
    std::ofstream(path, std::ios::binary) << content;
    boost::asio::io_context io;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string other = content;
    other.back() = 'b';
    FileSource src(async::blocking_executor(io.get_executor()), fd, path, st, content.size(), sha256_of(other));
    EXPECT_TRUE(src.check());  // nothing sent yet
    Reader reader;
    EXPECT_EQ(reader.pass(src, 65536), content);
    auto changed = src.check();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "read file failed: " + path);
    EXPECT_EQ(changed.error().root(), "file changed during upload");
}

// A file whose reported size is not its length (0 for most of /proc) is described and sent by
// the bytes read, and the check of the pass holds.
TEST(FileSource, TheBytesReadDecideTheLength) {
    const std::string content = file_bytes("/proc/version");
    ASSERT_FALSE(content.empty());
    boost::asio::io_context io;
    auto d = describe_upload_file("/proc/version", async::blocking_executor(io.get_executor()));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->metadata.size, content.size());
    EXPECT_EQ(d->metadata.sha256, sha256_of(content));
    EXPECT_EQ(d->source->size(), content.size());
    Reader reader;
    EXPECT_EQ(reader.pass(*d->source, 4096), content);
    EXPECT_TRUE(d->source->check());
}

}  // namespace
}  // namespace tavik::files
