/*
 * Checks how the content type is chosen from declared type, bytes and name, and that describing a
 * file on disk gives the same record as describing its bytes in memory. describe_upload is the
 * reference: the tests write known content to a file, run describe_upload_file on it and compare
 * digests, size and type with the in-memory result. The executor passed in is varied between a
 * free pool, a busy one and an io_context that nobody runs, since the result must not depend on
 * it.
 */
#include "tavik/files/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tavik/files/file_source.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::files {
namespace {

using namespace std::string_literals;

// One row of the table below. An absent declared type and an empty one are different inputs, hence
// the optional. The content is a std::string because several rows hold NUL bytes, which a plain C
// string would end at.
struct TypeCase {
    const char* name;
    std::string content;
    std::optional<std::string> declared;
    const char* want;
};

TEST(UploadMetadata, ContentType) {
    // The eight-byte PNG signature. It is used again under the name photo.JPG, where the bytes
    // must win over the extension.
    const std::string png = "\x89PNG\r\n\x1a\n"s;
    // Where a hex escape is followed by a letter that is also a hex digit, the literal is split:
    // "\x18ftyp" would read the f as part of the escape. The two ftyp rows differ by one byte, 4 +
    // 7 = 11 against 4 + 8 = 12, which marks the shortest content taken for mp4.
    const TypeCase cases[] = {
        {"a.bin", "x", "image/x-mine", "image/x-mine"},
        {"a.png", png, "application/octet-stream", "image/png"},                 // ignored: content examined
        {"a.txt", "x", "Application/Octet-Stream", "Application/Octet-Stream"},  // exact match only
        {"a.txt", "x", "", "text/plain"},
        {"song.wav", "RIFF\x01\x02\x03\x04WAVE"s, {}, "audio/wav"},
        {"song.wav", "RIFF\x01\x02\x03\x04XXXX"s, {}, "application/octet-stream"},
        {"v.avi", "RIFF\0\0\0\0AVI "s, {}, "video/avi"},
        {"i", "RIFF\0\0\0\0WEBP"s, {}, "image/webp"},
        {"clip",
         "\0\0\0\x18"
         "ftypiso"s,
         {},
         "application/octet-stream"},  // 11 bytes: not mp4
        {"clip",
         "\0\0\0\x18"
         "ftypisom"s,
         {},
         "video/mp4"},
        {"photo.JPG", png, {}, "image/png"},
        {"x", "\xFF\xD8\xFF"s, {}, "image/jpeg"},
        {"x", "BM", {}, "image/bmp"},
        {"a.7z", "7z\xBC\xAF\x27"s, {}, "application/x-7z-compressed"},  // too short for the signature
        {"a.dat", "7z\xBC\xAF\x27\x1C"s, {}, "application/x-7z-compressed"},
        {"x", "MZ\x90", {}, "application/x-msdownload"},
        {"REPORT.PDF", "plain text", {}, "application/pdf"},
        {"archive.tar.gz", "no signature", {}, "application/gzip"},
        {"a.md", "x", {}, "text/markdown"},  // one byte: the extension alone
        {".bashrc", "export A=1", {}, "application/octet-stream"},
        {"name.", "x", {}, "application/octet-stream"},
        {"a.jsonld", "{}", {}, "application/octet-stream"},  // five letters never match
        {"noext", "", {}, "application/octet-stream"},
        {"notes.md", "", {}, "text/markdown"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> declared;
        // The view points into the row's own string, which outlives the call. A row without a
        // declared type leaves the view absent instead of empty.
        if (c.declared) declared = *c.declared;
        EXPECT_EQ(upload_content_type(c.name, c.content, declared), c.want) << c.name << " " << c.content;
    }
}

TEST(UploadMetadata, RecordAndJson) {
    // With no bytes to examine the type comes from the extension, and both digests are the
    // well-known values for empty input.
    auto m = describe_upload("notes.md", "", std::nullopt, 1, 2, 3);
    EXPECT_EQ(m.mime_type, "text/markdown");
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(m.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto v = m.to_json();
    ASSERT_TRUE(v);
    // Comparing the whole dump fixes the key order, the absence of spaces and that numbers are
    // written without quotes.
    EXPECT_EQ(v->dump(), R"({"accessedAt":3,"createdAt":1,"md5":"d41d8cd98f00b204e9800998ecf8427e",)"
                         R"("mimeType":"text/markdown","originalFilename":"notes.md",)"
                         R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
                         R"("size":0,"updatedAt":2})");
}

TEST(UploadMetadata, DescribesAFileOnDisk) {
    test_support::TempDir dir;
    // This context is never run, so nothing posted to it starts; the calls below must finish on
    // the calling thread alone.
    boost::asio::io_context io;
    // Bigger than one read piece, so the digests run over several.
    std::string content(kPieceSize * 2 + 5, 'q');
    // Four bytes replace four, so the size stays 2 * kPieceSize + 5. The name "doc" has no
    // extension, which leaves these bytes as the source of the PDF type.
    content.replace(0, 4, "%PDF");
    const auto path = (dir.path / "doc").string();
    // The unnamed stream is destroyed at the end of the statement, so the content is flushed and
    // closed before it is read back.
    std::ofstream(path, std::ios::binary) << content;
    auto d = describe_upload_file(path, io.get_executor());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->metadata.original_filename, "doc");
    EXPECT_EQ(d->metadata.mime_type, "application/pdf");
    EXPECT_EQ(d->metadata.size, content.size());
    // The times come from the file system and cannot be predicted, so they are fed back in; the
    // comparison then tests name, type, size and digests.
    EXPECT_EQ(d->metadata, describe_upload("doc", content, std::nullopt, d->metadata.created_at, d->metadata.updated_at,
                                           d->metadata.accessed_at));
    // Tells milliseconds from seconds: a present-day time in seconds is near 1.7 * 10^9, far below
    // this bound.
    EXPECT_GT(d->metadata.updated_at, 1'600'000'000'000);
    EXPECT_EQ(d->source->size(), content.size());
    EXPECT_TRUE(d->source->check());

    // The byte 0xff never occurs in UTF-8. The whole name is replaced, so its .txt no longer
    // counts and the type is the fallback, not text/plain.
    const auto odd = (dir.path / "bad\xff.txt").string();
    std::ofstream(odd) << "x";
    auto o = describe_upload_file(odd, io.get_executor());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->metadata.original_filename, "upload.bin");
    EXPECT_EQ(o->metadata.mime_type, "application/octet-stream");

    const auto missing = (dir.path / "missing.txt").string();
    auto m = describe_upload_file(missing, io.get_executor());
    ASSERT_FALSE(m);
    // The message names just the path; the system's reason is reached through root().
    EXPECT_EQ(m.error().message(), "read file failed: " + missing);
    EXPECT_EQ(m.error().root(), "No such file or directory (os error 2)");
}

// tmpfs keeps any 64-bit time; one beyond 64-bit milliseconds is sent as the largest there is.
TEST(UploadMetadata, FarTimesStopAtTheBound) {
    if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    const std::string path = "/dev/shm/tavik-far-time-" + std::to_string(::getpid());
    std::ofstream(path) << "x";
    // 2^62 seconds fits a signed 64-bit field, but times 1000 it is about 4.6 * 10^21, past the
    // largest value near 9.2 * 10^18. The first entry sets the access time, the second the
    // modification time.
    const struct timespec far[2] = {{std::int64_t{1} << 62, 0}, {std::int64_t{1} << 62, 0}};
    const bool kept = ::utimensat(AT_FDCWD, path.c_str(), far, 0) == 0;
    struct stat st {};
    // A file system may accept the call and still store a smaller time, so the value is read back
    // before the test relies on it.
    if (!kept || ::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec != far[1].tv_sec) {
        ::unlink(path.c_str());
        GTEST_SKIP() << "/dev/shm does not keep such times";
    }
    boost::asio::io_context io;
    // The file is unlinked before the assertions, so a failing one leaves nothing behind in
    // /dev/shm.
    auto d = describe_upload_file(path, io.get_executor());
    ::unlink(path.c_str());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->metadata.updated_at, std::numeric_limits<std::int64_t>::max());  // reading moves the access time
}

// SHA-256 runs on a worker beside the reading thread when one is free; whether the workers take
// it, start it late or never run, the digests are those of the bytes read in one go.
TEST(UploadMetadata, DigestsDoNotDependOnTheWorkers) {
    test_support::TempDir dir;
    // More pieces than the digest pass holds at once, and a short last one.
    std::string content(kPieceSize * 11 + 3, '\0');
    // Uniform content would hash the same with its pieces swapped. Here the value depends on the
    // position and on the piece index.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / kPieceSize) % 253);
    const auto path = (dir.path / "blob.bin").string();
    std::ofstream(path, std::ios::binary) << content;
    const UploadMetadata whole = describe_upload("blob.bin", content, std::nullopt, 0, 0, 0);

    struct Case {
        const char* workers;
        std::function<void(boost::asio::thread_pool&)> before;
    };
    // A null function in the last row also selects the idle context as the executor.
    const Case cases[] = {
        {"free", [](boost::asio::thread_pool&) {}},
        {"busy at first",
         [](boost::asio::thread_pool& pool) {
             // The pool has a single thread, so this sleep holds back whatever is posted after it
             // for about 30 ms.
             boost::asio::post(pool, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
         }},
        {"never run", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workers);
        boost::asio::thread_pool pool(1);
        boost::asio::io_context idle;
        if (c.before) c.before(pool);
        const boost::asio::any_io_executor workers = c.before ? boost::asio::any_io_executor(pool.get_executor())
                                                              : boost::asio::any_io_executor(idle.get_executor());
        auto d = describe_upload_file(path, workers);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->metadata.size, content.size());
        EXPECT_EQ(d->metadata.md5, whole.md5);
        EXPECT_EQ(d->metadata.sha256, whole.sha256);
        // Lets work still queued in the pool finish before the next row starts.
        pool.join();
    }
}

}  // namespace
}  // namespace tavik::files
