/*
 * Runs downloads against a test HTTP peer that picks its reply by request path. One test follows a
 * redirect to a body sent in two parts; the other walks a table of failures and compares the outer
 * message and, where given, the innermost cause. Delays in the peer's replies stand for a silent
 * server.
 */
#include "tavik/update/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::Peer;
using test_support::Reply;
using test_support::TempDir;

struct Outcome {
    Result<void> result;
    std::string fed;  // what the piece callback saw
};

Outcome download(const std::string& url, const fs::path& file, DownloadLimits limits = {10'000ms, 10'000ms}) {
    Outcome out;
    // The task has run to its end when run_task returns, so the callback may append to the local
    // outcome by reference.
    out.result = test_support::run_task(download_to_file(
        url, file, [&](std::string_view piece) { out.fed.append(piece); }, limits));
    return out;
}

TEST(UpdateDownload, StreamsIntoAFileAndFeedsEveryPiece) {
    const std::string body(300'000, 'q');
    Peer peer([&](const test_support::Seen& s) {
        Reply r;
        if (s.target == "/moved") {
            r.status = 302;
            r.headers = {{"Location", "/a.zip"}};
        } else {
            // The pause splits the 300000 bytes into 1000 and 299000, so the read loop has to join
            // pieces in order.
            r.chunks = {{body.substr(0, 1000), 0ms}, {body.substr(1000), 50ms}};
        }
        return r;
    });
    TempDir dir;
    auto got = download(peer.url("/moved"), dir.path / "a.zip");
    ASSERT_TRUE(got.result) << got.result.error().report();
    EXPECT_EQ(got.fed, body);
    EXPECT_EQ(test_support::slurp(dir.path / "a.zip"), body);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "a.zip").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpdateDownload, FailureTexts) {
    Peer peer([](const test_support::Seen& s) {
        Reply r;
        if (s.target == "/missing")
            r.status = 404;
        else if (s.target == "/silent")
            r.delay = 20'000ms;
        else
            r.chunks = {{"abc", 0ms}, {"def", 20'000ms}};  // the head and a first piece, then nothing
        return r;
    });
    TempDir dir;
    // The file exists beforehand, so its case fails at creation, after a good head but before any
    // body is read; the peer's later stall plays no part.
    std::ofstream(dir.path / "taken") << "x";
    struct Case {
        std::string url;
        fs::path file;
        std::string message;
        std::string root;                            // the innermost cause, "" when it is the message itself
        std::chrono::milliseconds stall = 10'000ms;  // short only where the peer goes silent
    } cases[] = {
        {peer.url("/missing"), dir.path / "m", "download failed: HTTP 404 Not Found for " + peer.url("/missing"), ""},
        {peer.url("/silent"), dir.path / "s", "download request failed", "no data received for too long (timed out)",
         1500ms},
        {peer.url("/stalls"), dir.path / "t", "failed to read download response body",
         "no data received for too long (timed out)", 1500ms},
        {peer.url("/stalls"), dir.path / "taken", "failed to write archive to " + (dir.path / "taken").string(),
         "File exists (os error 17)"},
        {"http://127.0.0.1:1/none", dir.path / "n", "download request failed", ""},
    };
    for (const auto& c : cases) {
        auto got = download(c.url, c.file, {10'000ms, c.stall});
        // Stops the test on an unexpected success, because the lines below read the error.
        ASSERT_FALSE(got.result) << c.url;
        EXPECT_EQ(got.result.error().message(), c.message) << got.result.error().report();
        // An empty root is not compared: the 404 has no deeper cause, and for port 1 only the
        // outer message is fixed.
        if (!c.root.empty()) {
            EXPECT_EQ(got.result.error().root(), c.root) << c.url;
        }
    }
}

}  // namespace
}  // namespace tavik::update
