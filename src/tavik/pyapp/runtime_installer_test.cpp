/*
 * Tests unpacking on small archives written for each case, and fetching against a scripted HTTP
 * peer. The spec is that of a real target with its digest replaced by the test archive's, so a
 * tiny archive passes the same checksum test as a real one. The download tests keep config and
 * download directory inside a private home. Failed attempts that a later one makes good show up
 * just in the log and in the peer's list of requests, so both are captured and checked.
 */
#include "tavik/pyapp/runtime_installer.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/tar_writer.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test_support::TarEntry;

// Uses OpenSSL's one-shot call where the installer hashes piece by piece, so the two must agree.
// The padding matters: byte 0x0a has to give "0a".
std::string sha256_of(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    for (unsigned char b : md) out += fmt::format("{:02x}", b);
    return out;
}

// A small archive that unpacks successfully. It has no entry for "python/bin", so extraction must
// create that parent itself, and its link is relative and stays inside.
const std::vector<TarEntry> kGoodRuntime = {
    {TarEntry::Dir, "python", "", 0755},
    {TarEntry::File, "python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755},
    {TarEntry::Symlink, "python/bin/python", "python3", 0777},
    {TarEntry::Dir, "python/lib/python3.12", "", 0755},
};

// Version and archive name stay those of the target; the digest alone is replaced.
RuntimeSpec spec_for(const std::string& archive_bytes) {
    auto spec = RuntimeSpec::for_target("x86_64-unknown-linux-gnu");
    EXPECT_TRUE(spec);
    spec->expected_sha256 = sha256_of(archive_bytes);
    return *spec;
}

// Sorted because directory order is unspecified. Links are listed by name and not entered, and a
// directory that cannot be opened gives an empty list.
std::vector<std::string> names_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each case unpacks over an existing home. The outcome, success or error, is boiled down to one
// line of text, so a single table covers both.
TEST(PyRuntimeUnpack, LayoutsAndRefusedEntries) {
    test_support::TempDir tmp;
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::string want;  // "home <files>" or the error's whole chain (prefix)
    };
    const std::vector<Case> cases = {
        {"python root", kGoodRuntime, "home bin,bin/python,bin/python3,lib,lib/python3.12"},
        {"other root name",
         {{TarEntry::Dir, "cpython-3.12", "", 0755}, {TarEntry::File, "cpython-3.12/bin/python3", "x", 0755}},
         "home bin,bin/python3"},
        {"set-id bits cleared", {{TarEntry::File, "python/bin/python3", "x", 06755}}, "home bin,bin/python3 mode=755"},
        {"two roots",
         {{TarEntry::Dir, "a", "", 0755}, {TarEntry::Dir, "b", "", 0755}},
         "pyapp.runtime_archive_layout: Unexpected Python runtime archive layout: 2 top-level directories"},
        {"only files",
         {{TarEntry::File, "README", "x"}},
         "pyapp.runtime_archive_layout: Unexpected Python runtime archive layout: 0 top-level directories"},
        {"no python3",
         {{TarEntry::File, "python/bin/python2", "x", 0755}},
         "pyapp.runtime_executable_missing: Python executable not found after unpack"},
        {"dot-dot", {{TarEntry::File, "python/../../evil", "x"}}, "untar runtime archive: "},
        {"absolute", {{TarEntry::File, "/abs-evil", "x"}}, "untar runtime archive: "},
        {"symlink to /etc", {{TarEntry::Symlink, "python/etc", "/etc"}}, "untar runtime archive: "},
        {"symlink up", {{TarEntry::Symlink, "python/up", "../../.."}}, "untar runtime archive: "},
        {"links through links",
         {{TarEntry::Symlink, "python/here", "."}, {TarEntry::Symlink, "python/out", "here/../.."}},
         "untar runtime archive: "},
        {"escaping hardlink",
         {{TarEntry::Hardlink, "python/passwd", "../../../../../../etc/passwd"}},
         "untar runtime archive: "},
        {"fifo", {{TarEntry::Fifo, "python/pipe", ""}}, "untar runtime archive: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered directory per case, so that what one case leaves behind cannot affect the
        // next.
        const fs::path runtime = tmp.path / std::to_string(n++) / "runtime";
        const fs::path archive = runtime.parent_path() / "a.tar.gz";
        fs::create_directories(runtime);
        test_support::write_tar_gz(archive, c.entries);
        fs::create_directories(runtime / "python" / "old");  // the previous home goes in any case
        const std::string bytes = test_support::slurp(archive);
        // Taken after the archive and the old home exist, so the later comparison has just the old
        // home's removal to allow for.
        auto before = names_under(runtime.parent_path());

        // With umask 0 no permission bits are masked by the process, so the private modes expected
        // below must come from the installer itself. The umask belongs to the whole process and is
        // put back straight after the call.
        const mode_t umask_before = ::umask(0);
        auto r = unpack_runtime(archive, runtime / "python", runtime / "VERSION", spec_for(bytes));
        ::umask(umask_before);
        std::string got;
        if (r) {
            got = "home ";
            auto files = names_under(r->home);
            for (std::size_t i = 0; i < files.size(); ++i) got += (i ? "," : "") + files[i];
            // The mask covers the set-id bits as well, so a bit that survived from 06755 would
            // show as 6755 instead of 755.
            if (c.what == std::string("set-id bits cleared"))
                got += fmt::format(" mode={:o}",
                                   static_cast<unsigned>(fs::status(r->python_exe).permissions() & fs::perms::mask));
            EXPECT_EQ(r->version, "3.12.7");
            EXPECT_EQ(test_support::slurp(runtime / "VERSION"), "3.12.7\n" + sha256_of(bytes) + "\n");
            // Made under umask 000 (below): ours alone all the same.
            EXPECT_EQ(fs::status(runtime / "VERSION").permissions() & fs::perms::mask, fs::perms(0600)) << c.what;
            EXPECT_EQ(fs::status(r->home).permissions() & fs::perms::mask, fs::perms(0700)) << c.what;
        } else {
            got = r.error().chain_text();
        }
        // Just the start is compared, so the text after "untar runtime archive: " may vary with
        // the entry and the library.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
        if (c.want.starts_with("untar")) {
            // Nothing outside the staging directory moved: the parent of `runtime` holds what it did.
            auto after = names_under(runtime.parent_path());
            // A refused extraction may leave its staging directory, whose random name could not be
            // listed in advance.
            std::erase_if(after, [](const std::string& p) { return p.find("_staging_") != std::string::npos; });
            // The old home was removed before extraction began, so its two names are taken out of
            // the earlier list.
            std::erase(before, "runtime/python");
            std::erase(before, "runtime/python/old");
            EXPECT_EQ(after, before) << c.what;
            EXPECT_FALSE(fs::exists(tmp.path / "evil")) << c.what;
            EXPECT_FALSE(fs::exists("/abs-evil")) << c.what;
        }
        // The version file is written before the executable is looked for, so it exists although
        // the call failed.
        if (c.what == std::string("no python3")) {
            EXPECT_TRUE(fs::exists(runtime / "VERSION"));
        }
    }
}

// ---- downloads ----

struct MirrorScript {
    std::string archive;
    // How each request is answered, by target and attempt (1-based count of requests so far).
    std::function<test_support::Reply(const test_support::Seen&, int)> answer;
};

// The archive is written once and read back as bytes: the peer serves those bytes and the spec
// expects their digest. The file itself also serves as a manual archive in the last test.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        archive_dir_ = home_.path() / "src.tar.gz";
        test_support::write_tar_gz(archive_dir_, kGoodRuntime);
        archive_ = test_support::slurp(archive_dir_);
        spec_ = spec_for(archive_);
    }
    // One base and three mirrors make four sources. The 2000 ms limit is half the delay used by
    // the slow case below, and leaves room for the others.
    InstallSettings settings_for(const test_support::Peer& peer) const {
        InstallSettings s;
        std::string base = peer.url("");
        s.sources = {base, {base + "/m1", base + "/m2", base + "/m3"}};
        s.download_timeout = std::chrono::milliseconds(2000);
        s.spec = spec_;
        return s;
    }
    // Spelled out by hand, so the test also pins where the installer puts its downloads under the
    // home.
    fs::path download_dir() const { return home_.path() / ".tavik" / "pyapp" / "runtime" / "_download"; }
    // Lists everything in the directory, a finished archive included. A missing directory reads as
    // empty.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(download_dir(), ec)) out.push_back(e.path().filename().string());
        return out;
    }
    test_support::Reply good() const { return {200, {}, archive_}; }

    test_support::PrivateHome home_;
    fs::path archive_dir_;
    std::string archive_;
    RuntimeSpec spec_;
};

// The peer answers 404 to everything, so four sources tried twice give eight requests and eight
// warnings.
TEST_F(DownloadTest, AllSourcesFailingGiveTheManualInstructions) {
    test_support::Peer peer([](const test_support::Seen&) { return test_support::Reply{404, {}, "no"}; });
    test_support::LogCapture logs;
    auto r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
    logs.finish();
    ASSERT_FALSE(r);
    const auto urls = runtime_source_urls(spec_, {}, settings_for(peer).sources);
    ASSERT_EQ(urls.size(), 4u);
    // The message is compared at both ends. The cause after the last URL is left open.
    const std::string want_head =
        "pyapp.runtime_download_failed: Python runtime download failed: all mirror sources "
        "exhausted.\nTried URLs: " +
        urls[0] + ", " + urls[1] + ", " + urls[2] + ", " + urls[3] + "\nLast error: " + urls[3] + ": ";
    const std::string want_tail =
        "\n\nManual download instructions:\n  1. Download the file from an accessible "
        "channel: " +
        spec_.archive_name + "\n  2. Place it in the local fallback directory: " + download_dir().string() +
        "\n  3. Or add [pyapp.runtime] mirror_urls to "
        "~/.tavik/config.toml to customize mirrors";
    const std::string& text = r.error().message();
    EXPECT_EQ(text.substr(0, want_head.size()), want_head) << text;
    EXPECT_TRUE(text.ends_with(want_tail)) << text;
    EXPECT_EQ(peer.seen().size(), 8u);
    auto warns = logs.lines_with("PyRuntime: source attempt failed");
    ASSERT_EQ(warns.size(), 8u);
    // Warnings come in order, two for each source, so indexes 6 and 7 are the fourth source's
    // first and second attempt.
    EXPECT_NE(warns[6].find("attempt=1"), std::string::npos) << warns[6];
    EXPECT_NE(warns[7].find("attempt=2"), std::string::npos) << warns[7];
    EXPECT_TRUE(leftovers().empty());  // a status failure never made a temporary file
    EXPECT_EQ(peer.seen()[0].header("User-Agent"), "tavik/0.2.0");
}

// Each case ends in a good archive; what differs is how many requests it took, which temporary
// files stayed and which warning was logged.
TEST_F(DownloadTest, AttemptModes) {
    // The archive's ".gz" gives way to ".tmp." and 32 hex digits, which is why ".tar" is still
    // there.
    const std::regex tmp_name(
        R"(cpython-3\.12\.7\+20241016-x86_64-unknown-linux-gnu-install_only\.tar\.tmp\.[0-9a-f]{32})");
    struct Case {
        const char* what;
        // nth counts the requests within one case and starts at 1, so a handler can fail the first
        // and serve the second.
        std::function<test_support::Reply(const test_support::Seen&, std::size_t nth, const std::string& archive)>
            answer;
        std::size_t requests;
        std::size_t tmp_files;      // left in _download
        const char* warn_contains;  // "" for none
    } cases[] = {
        {"redirect followed",
         [](const test_support::Seen& s, std::size_t, const std::string& a) {
             // Both requests belong to one attempt, so there are two requests but no warning.
             if (s.target == "/real") return test_support::Reply{200, {}, a};
             return test_support::Reply{302, {{"Location", "/real"}}, ""};
         },
         2, 0, ""},
        {"dropped half way, then whole",
         [](const test_support::Seen&, std::size_t nth, const std::string& a) {
             // The header announces the full length while the first body stops half way, so the
             // client sees a broken transfer. One temporary file is expected to stay: the retry
             // writes to a new name and renames that one.
             test_support::Reply r{200, {{"Content-Length", std::to_string(a.size())}}, ""};
             r.chunks = {{nth == 1 ? a.substr(0, a.size() / 2) : a, std::chrono::milliseconds(0)}};
             return r;
         },
         2, 1, "read response chunk"},
        {"wrong bytes, then right",
         [](const test_support::Seen&, std::size_t nth, const std::string& a) {
             // The first reply is a complete 200, so the digest alone gives it away. A mismatch
             // removes its temporary file, hence none left.
             return test_support::Reply{200, {}, nth == 1 ? std::string("not the archive") : a};
         },
         2, 0, "pyapp.runtime_checksum_mismatch: Python runtime SHA256 mismatch: expected "},
        {"too slow, then in time",
         [](const test_support::Seen&, std::size_t nth, const std::string& a) {
             test_support::Reply r{200, {}, a};
             // 4000 ms is past the 2000 ms limit, and the attempt fails before a body is read. So
             // no temporary file exists and the warning carries the "GET " context.
             if (nth == 1) r.delay = std::chrono::milliseconds(4000);
             return r;
         },
         2, 0, "GET "},
    };
    for (const auto& c : cases) {
        // Without this, the archive from the case before would be reused as the fallback and the
        // peer would get no request.
        fs::remove_all(download_dir());
        // Atomic because the peer's handler may run on a thread other than the test's.
        std::atomic<std::size_t> count{0};
        const std::string archive = archive_;
        test_support::Peer peer([&](const test_support::Seen& s) { return c.answer(s, ++count, archive); });
        test_support::LogCapture logs;
        auto r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
        logs.finish();
        ASSERT_TRUE(r) << c.what << ": " << r.error().chain_text();
        EXPECT_EQ(r->path, download_dir() / spec_.archive_name) << c.what;
        EXPECT_EQ(test_support::slurp(r->path), archive_) << c.what;
        EXPECT_EQ(peer.seen().size(), c.requests) << c.what;
        std::size_t tmp = 0;
        // regex_match() needs the whole name to fit, so the finished archive is not counted.
        for (const auto& name : leftovers()) tmp += std::regex_match(name, tmp_name) ? 1 : 0;
        EXPECT_EQ(tmp, c.tmp_files) << c.what;
        auto warns = logs.lines_with("PyRuntime: source attempt failed");
        // An empty string means that no warning at all is expected.
        if (*c.warn_contains) {
            ASSERT_EQ(warns.size(), 1u) << c.what;
            EXPECT_NE(warns[0].find(c.warn_contains), std::string::npos) << c.what << ": " << warns[0];
        } else {
            EXPECT_TRUE(warns.empty()) << c.what;
        }
    }
}

// Four fetches share one home and one peer, and each builds on the files left by the one before,
// so their order matters. The request count shows whether a fetch was served locally.
TEST_F(DownloadTest, LocalArchivesComeFirstAndConfigReplacesTheSources) {
    std::atomic<int> count{0};
    test_support::Peer peer([&](const test_support::Seen&) {
        ++count;
        return good();
    });
    const fs::path config = home_.path() / ".tavik" / "config.toml";
    fs::create_directories(config.parent_path());

    // manual_path naming a directory is passed over; the config's list replaces the sources.
    std::ofstream(config) << "[pyapp.runtime]\nmanual_path = \"" << home_.path().string() << "\"\nmirror_urls = [\""
                          << peer.url("/x") << "\"]\n";
    auto r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
    ASSERT_TRUE(r) << r.error().chain_text();
    // The config lists a single mirror, so one request for "/x" shows that the four sources of the
    // settings were not used.
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].target, "/x");

    // Now the fallback archive is there: no request.
    test_support::LogCapture logs;
    // The config still names a directory as manual_path, so the search passes over it again and
    // comes to the archive stored by the first fetch.
    r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
    ASSERT_TRUE(r);
    EXPECT_EQ(count.load(), 1);
    EXPECT_NE(logs.finish().find("PyRuntime: reused fallback manual archive"), std::string::npos);

    // A good manual archive wins over the fallback; a foreign fallback is ignored and replaced.
    std::ofstream(download_dir() / spec_.archive_name) << "foreign";
    // Opening the stream truncates the file, so the mirror list of the first step is gone as well.
    std::ofstream(config) << "[pyapp.runtime]\nmanual_path = \"" << archive_dir_.string() << "\"\n";
    r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, archive_dir_);
    // No manual path and an empty list: the search now reaches the foreign fallback, logs the
    // mismatch and goes on to the settings' own sources.
    std::ofstream(config) << "[pyapp.runtime]\nmirror_urls = []\n";
    test_support::LogCapture mismatch;
    r = test_support::run_task(fetch_runtime_archive(spec_, settings_for(peer)));
    ASSERT_TRUE(r);
    // One request from the first fetch and one from this one: the two in between asked the peer
    // for nothing.
    EXPECT_EQ(count.load(), 2);
    // The peer records the target without scheme and host, so the same prefix is cut from the
    // first source's URL before comparing.
    EXPECT_EQ(peer.seen().back().target,
              runtime_source_urls(spec_, {}, settings_for(peer).sources)[0].substr(peer.url("").size()));
    EXPECT_NE(mismatch.finish().find("PyRuntime: local archive SHA256 mismatch, ignored"), std::string::npos);
    // The download was renamed over the foreign file, so the good bytes now stand under the
    // archive's name.
    EXPECT_EQ(test_support::slurp(download_dir() / spec_.archive_name), archive_);
}

}  // namespace
}  // namespace tavik::pyapp
