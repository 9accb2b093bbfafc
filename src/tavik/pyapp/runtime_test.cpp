/*
 * Checks how the Python runtime is configured, described and installed. Three parts are plain
 * checks of parsed text and URL lists; the rest run a RuntimeResolver against a local HTTP peer
 * and a private home. The fixture packs a tiny archive, takes its digest and puts that digest into
 * the spec, so the bytes the peer serves are the bytes the install expects. The request counter
 * gets_ then tells a download from work done out of files on disk. Within a resolver test the
 * blocks must run in order, because each starts from the files the one before it left.
 */
#include "tavik/pyapp/runtime.hpp"

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "tavik/build_info.hpp"
#include "tavik/proc/child.hpp"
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

// A missing section or key means the defaults, and unknown keys are passed over, but a known key
// of the wrong type is an error, even for one bad element in a list. `pyapp = 1` fails too,
// because a number stands where a table is needed.
TEST(PyRuntimeConfig, SectionReadRules) {
    struct Case {
        const char* toml;
        std::string want;  // "urls=<a|b> manual=<path or ->" or "error <chain>"
    } cases[] = {
        {"", "urls= manual=-"},
        {"[seed]\nx = 1\n", "urls= manual=-"},
        {"[pyapp]\nother = 1\n", "urls= manual=-"},
        {"[pyapp.runtime]\nmirror_urls = []\n", "urls= manual=-"},
        {"[pyapp.runtime]\nmirror_urls = [\"http://a/x\", \"http://b/y\"]\nmanual_path = \"/m.tgz\"\nextra = 1\n",
         "urls=http://a/x|http://b/y manual=/m.tgz"},
        {"[pyapp.runtime\n", "error parse config.toml: "},
        {"[pyapp.runtime]\nmirror_urls = \"http://a\"\n", "error parse [pyapp.runtime]: "},
        {"[pyapp.runtime]\nmirror_urls = [1]\n", "error parse [pyapp.runtime]: "},
        {"[pyapp.runtime]\nmanual_path = 3\n", "error parse [pyapp.runtime]: "},
        {"pyapp = 1\n", "error parse [pyapp.runtime]: "},
    };
    for (const auto& c : cases) {
        auto r = parse_runtime_config(c.toml);
        std::string got;
        if (!r) {
            got = "error " + r.error().chain_text();
        } else {
            std::string urls;
            // The separator goes in only once something is there, so two mirrors give "a|b" and an
            // empty list gives "urls=" with nothing after it.
            for (const auto& u : r->mirror_urls) urls += (urls.empty() ? "" : "|") + u;
            got = "urls=" + urls + " manual=" + (r->manual_path ? r->manual_path->string() : "-");
        }
        // Only as many characters as the row holds are compared. The error rows thus fix the
        // leading context, such as "parse config.toml: ", and leave the TOML parser's own wording
        // open.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.toml;
    }
}

TEST(PyRuntimeSpec, TargetsSourcesAndVersionFile) {
    auto spec = RuntimeSpec::current();
    ASSERT_TRUE(spec) << spec.error().chain_text();
    EXPECT_EQ(spec->version, "3.12.7");
    EXPECT_EQ(spec->archive_name, "cpython-3.12.7+20241016-" + spec->target_triple + "-install_only.tar.gz");
    // A SHA-256 is 32 bytes, so its hex text has 64 characters.
    EXPECT_EQ(spec->expected_sha256.size(), 64u);
    if (!build::kPyRuntimeSha256.empty()) {
        EXPECT_EQ(spec->expected_sha256, build::kPyRuntimeSha256);
    }

    // A target without a known build gives an error value. The code before the colon is part of
    // the message that is compared.
    auto other = RuntimeSpec::for_target("riscv64gc-unknown-linux-gnu");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "pyapp.runtime_unsupported_target: Unsupported target platform `riscv64gc-unknown-linux-gnu`");

    const RuntimeSources sources{"https://rel.example", {"https://m1.example", "https://m2.example"}};
    const std::string primary = "https://rel.example/astral-sh/python-build-standalone/releases/download/20241016/" +
                                spec->archive_name;
    EXPECT_EQ(runtime_source_urls(*spec, {}, sources),
              (std::vector<std::string>{primary, "https://m1.example/" + primary, "https://m2.example/" + primary}));
    // A configured list replaces the release host and the built-in mirrors; it is neither merged
    // with them nor rewritten.
    EXPECT_EQ(runtime_source_urls(*spec, {"http://127.0.0.1:1/x"}, sources),
              std::vector<std::string>{"http://127.0.0.1:1/x"});
    // The built-in sources are compared for the dev profile alone. Four URLs are the primary and
    // three mirrors, so index 3 is the last mirror with the primary URL behind it.
    if (build::kProfile == "dev") {
        auto urls = runtime_source_urls(*spec, {});
        ASSERT_EQ(urls.size(), 4u);
        EXPECT_TRUE(urls[0].starts_with("http://127.0.0.1:18934/astral-sh/")) << urls[0];
        EXPECT_EQ(urls[3], "http://127.0.0.4:18934/" + urls[0]);
    }

    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(parse_version_file("3.12.7\nabc\n"), P("3.12.7", "abc"));
    EXPECT_EQ(parse_version_file("3.12.7\r\nabc\r\n"), P("3.12.7", "abc"));
    EXPECT_EQ(parse_version_file(" 3.11.1 \n"), P("3.11.1", ""));
    EXPECT_EQ(parse_version_file("\nabc\n"), P("", "abc"));
    EXPECT_EQ(parse_version_file(""), P("", ""));
}

// The peer's handler reads gets_ and archive_ through `this`. Both are declared before peer_, so
// they are built before it and destroyed after it.
class RuntimeResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path archive = home_.path() / "fixture.tar.gz";
        // The packed python3 is a shell wrapper around the machine's own interpreter, which keeps
        // the archive small while the unpacked file can still be run. Mode 0755 has to survive
        // unpacking for that.
        test_support::write_tar_gz(
            archive, {
                         {TarEntry::File, "python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755},
                         {TarEntry::Symlink, "python/bin/python", "python3", 0777},
                         {TarEntry::Dir, "python/lib/python3.12", "", 0755},
                     });
        archive_ = test_support::slurp(archive);
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(archive_.data()), archive_.size(), md);
        // Two digits per byte keep leading zeros: 0x0a becomes "0a". Without the padding the text
        // could be shorter than 64 characters and would not match.
        for (unsigned char b : md) digest_ += fmt::format("{:02x}", b);
    }
    // Everything but the digest is the real spec, so the version and archive name stay those of
    // the build. The mirror list is empty, which leaves the peer as the only source.
    InstallSettings settings() const {
        InstallSettings s;
        s.sources = {peer_.url(""), {}};
        auto spec = RuntimeSpec::current();
        spec->expected_sha256 = digest_;
        s.spec = *spec;
        return s;
    }
    fs::path runtime_dir() const { return home_.path() / ".tavik" / "pyapp" / "runtime"; }

    test_support::PrivateHome home_;
    std::string archive_, digest_;
    std::atomic<int> gets_{0};
    // The archive is read when a request comes in, not when the peer is built; at that point SetUp
    // has not filled archive_ yet.
    test_support::Peer peer_{[this](const test_support::Seen&) {
        ++gets_;
        return test_support::Reply{200, {}, archive_, std::chrono::milliseconds(200)};
    }};
};

TEST_F(RuntimeResolverTest, InstallsOnceThenReusesAcrossProcesses) {
    asio::io_context io;
    test_support::LogCapture logs;
    {
        RuntimeResolver resolver(settings());
        // The coroutine reaches io and resolver through the lambda's captures, so the lambda is a
        // named local that outlives the run.
        auto both = [&]() -> asio::awaitable<std::string> {
            auto first = asio::co_spawn(io, resolver.ensure(), asio::use_awaitable);
            auto second = asio::co_spawn(io, resolver.ensure(), asio::use_awaitable);
            auto a = co_await std::move(first);
            auto b = co_await std::move(second);
            if (!a || !b) co_return "failed";
            // Equality and version go into one string. The equality test is on what the two
            // results hold, so two separate installs of the same version should not pass as
            // "same".
            co_return (*a == *b ? "same " : "different ") + (*a)->version;
        };
        EXPECT_EQ(test_support::run_task(io, both()), "same 3.12.7");
    }
    // Two ensure() calls, one request: the second was served from the first one's install.
    EXPECT_EQ(gets_.load(), 1);
    EXPECT_EQ(test_support::slurp(runtime_dir() / "VERSION"), "3.12.7\n" + digest_ + "\n");
    auto spec = settings().spec;
    // The downloaded archive is kept beside the install. The last block of this test depends on
    // it.
    EXPECT_EQ(test_support::slurp(runtime_dir() / "_download" / spec->archive_name), archive_);
    proc::ChildSpec hello;
    hello.exe = (runtime_dir() / "python" / "bin" / "python3").string();
    hello.args = {"-c", "print(1)"};
    auto printed = test_support::run_task(io, proc::run_captured(hello));
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->out, "1\n");

    // A new process: the install on disk is reused.
    {
        RuntimeResolver resolver(settings());
        auto r = test_support::run_task(io, resolver.ensure());
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->python_exe, runtime_dir() / "python" / "bin" / "python3");
        // Deleted behind the resolver's back: the record stays, the check tells.
        fs::remove(runtime_dir() / "python" / "bin" / "python3");
        // The same resolver answers from what it remembers and does not notice the deleted file.
        // Whoever wants to run the interpreter has to ask runtime_executable_missing_error as
        // well.
        auto again = test_support::run_task(io, resolver.ensure());
        ASSERT_TRUE(again);
        auto missing = runtime_executable_missing_error(**again);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(
            missing.error().message().starts_with("pyapp.runtime_executable_missing: Python runtime executable "
                                                  "not found at `" +
                                                  (runtime_dir() / "python" / "bin" / "python3").string() + "`."))
            << missing.error().message();
    }
    // The home without python3: the VERSION check fails, the fallback archive serves.
    {
        RuntimeResolver resolver(settings());
        auto r = test_support::run_task(io, resolver.ensure());
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_TRUE(fs::is_regular_file((*r)->python_exe));
    }
    // Still the one request from the first block, so the repair took its archive from disk.
    EXPECT_EQ(gets_.load(), 1);
    const std::string all = logs.finish();
    auto count = [&](std::string_view what) {
        std::size_t n = 0;
        for (auto p = all.find(what); p != std::string::npos; p = all.find(what, p + 1)) ++n;
        return n;
    };
    // Two installs are the download and the repair from the kept archive. The one reuse is the
    // second block's first call; its second call logs no further reuse. The one warning comes from
    // the third block, where python3 is gone although VERSION is still there.
    EXPECT_EQ(count("INFO tavik::pyapp::runtime: PyRuntime installed"), 2u) << all;
    EXPECT_EQ(count("PyRuntime reused existing install"), 1u) << all;
    EXPECT_EQ(count("WARN tavik::pyapp::runtime: VERSION file format invalid, will reinstall"), 1u) << all;
    EXPECT_EQ(count("PyRuntime: reused fallback manual archive"), 1u) << all;
}

TEST_F(RuntimeResolverTest, ReuseTakesAnyVersionAndFailuresAreNotKept) {
    asio::io_context io;
    // Another version on line 1 is reused as it is.
    fs::create_directories(runtime_dir() / "python" / "bin");
    std::ofstream(runtime_dir() / "python" / "bin" / "python3") << "#!/bin/sh\n";
    // There is no second line and the version differs from the spec's 3.12.7. Reuse accepts both:
    // the version is reported as found and the recorded digest is empty.
    std::ofstream(runtime_dir() / "VERSION") << "3.11.4\r\n";
    {
        RuntimeResolver resolver(settings());
        auto r = test_support::run_task(io, resolver.ensure());
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->version, "3.11.4");
        EXPECT_EQ((*r)->recorded_sha256, "");
    }
    // No install possible: the error, and the next call tries everything again.
    fs::remove_all(runtime_dir());
    InstallSettings unreachable = settings();
    // Nothing is expected to listen on port 1 and there is no mirror. With the runtime folder
    // removed above, no kept archive is left to fall back on either.
    unreachable.sources = {"http://127.0.0.1:1", {}};
    RuntimeResolver resolver(unreachable);
    // Both rounds use the same resolver, so a remembered failure would show in the second one.
    for (int i = 0; i < 2; ++i) {
        auto r = test_support::run_task(io, resolver.ensure());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "runtime install failed");
        // The outer message is general; the code that names the failed step is in the first cause.
        EXPECT_TRUE(r.error().causes().at(0).starts_with("pyapp.runtime_download_failed: ")) << r.error().chain_text();
    }
    // The first block had the working peer as its source, so zero requests also shows that reuse
    // does not download.
    EXPECT_EQ(gets_.load(), 0);
}

}  // namespace
}  // namespace tavik::pyapp
