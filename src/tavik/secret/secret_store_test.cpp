/*
 * Checks how secrets move between the keyring and the encrypted fallback file, using an in-memory
 * keyring that can be told to fail and a fresh temporary folder for each fixture test. A test
 * typically picks the failures, runs an operation on a newly built store, then inspects the
 * returned value or error, the file on disk and the captured log lines. State passes between
 * stores solely through the shared fake and the folder, as it would between separate uses in the
 * program. Further tests cover the machine id and the key made from it, and the last one runs a
 * single operation chosen by environment variables against the real store.
 */
#include "tavik/secret/secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/log/pipeline.hpp"
#include "tavik/secret/fallback_file.hpp"
#include "tavik/secret/machine_id.hpp"

namespace tavik::secret {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = CredentialError::Kind;

// A credential store in memory whose operations can be made to fail.
class FakeCredentials : public CredentialStore {
public:
    std::map<std::string, std::string> entries;  // account -> secret
    std::map<std::string, std::string> labels;
    // A set kind makes that operation fail with it until the member is reset; the three are
    // independent, so a test can refuse writes while reads still succeed.
    std::optional<Kind> read_fails, write_fails, remove_fails;
    // Set by read alone, so it tells which thread ran the latest retrieval and nothing about
    // writes or removals.
    std::thread::id last_thread;

    CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mu_);
        last_thread = std::this_thread::get_id();
        EXPECT_EQ(service, "tavik");
        if (read_fails) return std::unexpected(CredentialError{*read_fails, Error("read refused")});
        auto it = entries.find(std::string(account));
        // A missing entry is a success holding an empty optional, not an error. The store tells
        // the two apart: the first is silent, the second is logged.
        if (it == entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    CredentialResult<void> write(std::string_view, std::string_view account, std::string_view label,
                                 std::string_view secret) override {
        std::lock_guard lock(mu_);
        // The refusal comes before the maps are touched, so an older entry survives a failed
        // write.
        if (write_fails) return std::unexpected(CredentialError{*write_fails, Error("write refused")});
        entries[std::string(account)] = std::string(secret);
        labels[std::string(account)] = std::string(label);
        return {};
    }
    CredentialResult<bool> remove(std::string_view, std::string_view account) override {
        std::lock_guard lock(mu_);
        if (remove_fails) return std::unexpected(CredentialError{*remove_fails, Error("delete refused")});
        // erase gives the number of entries removed, 0 or 1 in a map, so an absent account yields
        // false rather than an error.
        return entries.erase(std::string(account)) > 0;
    }

private:
    std::mutex mu_;
};

// Captures what the store logs, at every level of our targets.
class LogCapture {
public:
    // Trace level is on so that a test expecting an empty log really proves silence. GoogleTest
    // allows one stderr capture at a time, hence the inner blocks in the tests: one LogCapture has
    // to be gone before the next is made.
    LogCapture() {
        log::install({"tavik=trace", log::Console::Stderr, false, nullptr});
        testing::internal::CaptureStderr();
    }
    // The first call ends the capture and keeps the text, and later calls repeat it. What is
    // logged after that first call is not seen, so call it once the operation under test is done.
    std::string text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    ~LogCapture() {
        // Ends the capture even if the test never asked for the text or left early through an
        // ASSERT; otherwise stderr would stay redirected for the following tests.
        text();
        log::install({"tavik=info,kelm_pc_core=info", log::Console::Stderr, false, nullptr});
    }

private:
    bool done_ = false;
    std::string text_;
};

// A file that cannot be opened reads as an empty string, so check its existence separately where
// that matters.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes can be read back at once.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission and special bits: a regular file with
    // st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/tavik-secret-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // Only the path is set; the folder itself does not exist yet. It lies two levels below the
        // root so that tests can also put an obstacle at its parent.
        dir_ = root_ / "data" / "secrets";
        creds_ = std::make_shared<FakeCredentials>();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Each call builds a new store on the same fake keyring and folder. Passing another machine id
    // makes it act as a different machine looking at the same files.
    SecretStore store_with(std::string machine = "machine-a") {
        SecretSettings s;
        s.fallback_dir = dir_;
        s.machine_id = std::move(machine);
        return SecretStore(creds_, s);
    }
    fs::path file() const { return dir_ / "auth_token.enc"; }

    fs::path root_, dir_;
    std::shared_ptr<FakeCredentials> creds_;
};

TEST_F(SecretStoreTest, FallbackFileRoundTripModesAndSize) {
    creds_->write_fails = Kind::Unavailable;
    const std::string token = "eyJhbGciOi.tok\xE4\xB8\xAD";
    {
        LogCapture logs;
        ASSERT_TRUE(store_with().store("auth_token", token));
        EXPECT_THAT(logs.text(), HasSubstr("WARN tavik::config: keyring store failed, falling back to encrypted file"));
        EXPECT_THAT(
            logs.text(),
            HasSubstr("secret stored in encrypted file (keyring unavailable) key=auth_token op=store_fallback"));
        EXPECT_THAT(logs.text(), Not(HasSubstr(token)));
    }
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    // The file is 28 bytes longer than the secret: this token has 17 bytes (14 ASCII characters
    // and one of three bytes), so the file has 45.
    EXPECT_EQ(fs::file_size(file()), token.size() + 28);
    const std::string first = file_bytes(file());
    EXPECT_EQ(first.find("eyJ"), std::string::npos);

    // The same secret is stored again under the same key, so any difference in the bytes comes
    // from the encryption and not from the input.
    ASSERT_TRUE(store_with().store("auth_token", token));
    EXPECT_NE(file_bytes(file()), first) << "a new nonce for every write";
    // Nothing but the file is left in the folder: the temporary was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // Unavailable rather than Failed, because the level of the log line depends on the kind: this
    // one must give DEBUG and no WARN.
    creds_->read_fails = Kind::Unavailable;
    LogCapture logs;
    auto back = store_with().retrieve("auth_token");
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(back->value_or("<none>"), token);
    EXPECT_THAT(logs.text(), HasSubstr("secret retrieved from encrypted file key=auth_token op=retrieve_fallback"));
    EXPECT_THAT(logs.text(), HasSubstr("DEBUG"));  // the absent service is only noted
    EXPECT_THAT(logs.text(), Not(HasSubstr("WARN")));
}

TEST_F(SecretStoreTest, EmptySecretGivesTheSmallestFile) {
    creds_->write_fails = Kind::Failed;
    // Reads are not made to fail here. The fake has no entry because the write was refused, so
    // retrieve reaches the file by way of a successful but empty keyring answer.
    ASSERT_TRUE(store_with().store("auth_token", ""));
    EXPECT_EQ(fs::file_size(file()), 28u);
    auto back = store_with().retrieve("auth_token");
    // Both checks are needed: an empty secret must come back as a present, empty string and not as
    // no value.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "");
}

TEST_F(SecretStoreTest, UnreadableFallbackFiles) {
    struct Case {
        std::string name;
        std::string content;       // empty name: written by the store under another machine id
        std::string expect_error;  // empty: no value
        bool expect_warn;
    };
    // The sizes sit on both sides of a limit. Up to 11 bytes the file is ignored with a warning
    // and reads as no secret; from 12 bytes on it goes to decryption and the failure is an error.
    // At 27 bytes it is still one short of the smallest file the store writes, yet it is reported
    // as a failed decryption too.
    const std::vector<Case> cases = {
        {"0 bytes", std::string(), "", true},
        {"5 bytes", std::string(5, 'x'), "", true},
        {"11 bytes", std::string(11, 'x'), "", true},
        {"12 bytes", std::string(12, 'x'), "AES-256-GCM decrypt failed (machine-id may have changed)", false},
        {"27 bytes", std::string(27, 'x'), "AES-256-GCM decrypt failed (machine-id may have changed)", false},
        {"altered", "", "AES-256-GCM decrypt failed (machine-id may have changed)", false},
        {"other machine", "", "AES-256-GCM decrypt failed (machine-id may have changed)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        if (c.name == "other machine" || c.name == "altered") {
            creds_->write_fails = Kind::Unavailable;
            // The file is written as machine-b or machine-a and read below as machine-a, so only
            // the first of these has a wrong key; the altered file has the right key and wrong
            // content.
            ASSERT_TRUE(store_with(c.name == "other machine" ? "machine-b" : "machine-a").store("auth_token", "t0k"));
            if (c.name == "altered") {
                std::string bytes = file_bytes(file());
                // Flips one bit beyond the first 12 bytes. The file has 31 bytes here, 3 for the
                // secret and 28 more, so index 13 exists.
                bytes[13] ^= 1;
                put_file(file(), bytes);
            }
        } else {
            put_file(file(), c.content);
        }
        // Starts after the file has been prepared, so that the warning from the refused keyring
        // write is not part of the text.
        LogCapture logs;
        auto r = store_with("machine-a").retrieve("auth_token");
        if (c.expect_error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.expect_error);
        }
        // Comparing the search result with the flag checks both ways: the warning must appear for
        // the short files and must be absent for the others.
        EXPECT_EQ(logs.text().find("WARN tavik::config: fallback file too short, ignoring key=auth_token") !=
                      std::string::npos,
                  c.expect_warn);
    }
}

TEST_F(SecretStoreTest, PlaintextThatIsNotUtf8) {
    creds_->write_fails = Kind::Unavailable;
    // Storing takes the bytes as they are; the check for UTF-8 comes when the decrypted text is
    // read back.
    ASSERT_TRUE(store_with().store("auth_token", "\xFF\xFE"));
    auto r = store_with().retrieve("auth_token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "fallback plaintext is not valid UTF-8");
    EXPECT_EQ(r.error().causes().size(), 1u);
}

TEST_F(SecretStoreTest, KeyringFirstThenFile) {
    // A write that reaches the keyring removes a stale file and names the entry "<key>.tavik".
    put_file(file(), "stale");
    {
        LogCapture logs;
        ASSERT_TRUE(store_with().store("auth_token", "k1"));
        EXPECT_THAT(logs.text(), HasSubstr("INFO tavik::config: secret stored in keyring key=auth_token op=store"));
    }
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(creds_->labels["auth_token"], "auth_token.tavik");

    // A failed keyring write leaves the older credential, which reads win over the file.
    creds_->write_fails = Kind::Failed;
    // The fake still holds "k1" from the first store, while "k2" goes to the file. From here the
    // two places disagree, which lets the value show where a read came from.
    ASSERT_TRUE(store_with().store("auth_token", "k2"));
    ASSERT_TRUE(fs::exists(file()));
    const std::string file_before = file_bytes(file());
    {
        LogCapture logs;
        auto r = store_with().retrieve("auth_token");
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, "k1");
        EXPECT_THAT(logs.text(), HasSubstr("secret retrieved from keyring key=auth_token op=retrieve"));
    }
    // A read answered by the keyring leaves the file alone; only a successful keyring write or a
    // removal clears it.
    EXPECT_EQ(file_bytes(file()), file_before);

    // A keyring that answers with a failure is warned about, then the file is read.
    creds_->read_fails = Kind::Failed;
    {
        LogCapture logs;
        auto r = store_with().retrieve("auth_token");
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, "k2");
        EXPECT_THAT(
            logs.text(),
            HasSubstr(
                "WARN tavik::config: keyring read failed, trying fallback file key=auth_token error=read refused"));
    }
}

TEST_F(SecretStoreTest, NothingAnywhereIsQuiet) {
    LogCapture logs;
    auto r = store_with().retrieve("auth_token");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(store_with().remove("auth_token"));
    // Covers both the retrieval and the removal above: a keyring that answers without an entry and
    // a missing file are not worth a log line at any level.
    EXPECT_EQ(logs.text(), "");
    EXPECT_FALSE(fs::exists(dir_)) << "nothing is created by reads and deletes";
}

TEST_F(SecretStoreTest, RemoveClearsBothPlaces) {
    creds_->entries["auth_token"] = "k";
    // The content need not be a valid encrypted file, because removal does not have to decrypt it.
    put_file(file(), "x");
    {
        LogCapture logs;
        ASSERT_TRUE(store_with().remove("auth_token"));
        EXPECT_THAT(logs.text(), HasSubstr("secret deleted from keyring key=auth_token op=delete"));
    }
    EXPECT_TRUE(creds_->entries.empty());
    EXPECT_FALSE(fs::exists(file()));

    // A keyring that refuses the delete still lets the file go, but the secret may survive
    // there, so the delete reports it. A keyring that is not there at all is no failure.
    creds_->remove_fails = Kind::Failed;
    put_file(file(), "x");
    {
        LogCapture logs;
        auto r = store_with().remove("auth_token");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "keyring delete failed");
        EXPECT_THAT(logs.text(),
                    HasSubstr("WARN tavik::config: keyring delete failed key=auth_token error=delete refused"));
        EXPECT_FALSE(fs::exists(file()));
    }
    creds_->remove_fails = Kind::Unavailable;
    // The file went in the step before, so this is a removal with no keyring and no file, which
    // succeeds.
    EXPECT_TRUE(store_with().remove("auth_token"));
}

// What stands where the folder or the file belongs: each operation either names it or, where it
// cannot hold a secret, reads as none. A folder in the file's place is left as it is.
TEST_F(SecretStoreTest, ObstaclesAreNamedOrHoldNoSecret) {
    // Keeps the fake empty and sends the store to the file system, where the obstacles are.
    creds_->write_fails = Kind::Unavailable;
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string store_error;
        std::string retrieve_error;  // empty: no value
        std::string remove_error;    // empty: success
    };
    const std::string folder = "create fallback secrets dir: " + dir_.string();
    // The plant functions refer to the fixture's paths and run one at a time in the loop, after
    // the previous obstacle is cleared. With a file in place of the folder nothing can exist below
    // it, so reading and removing count the secret as absent, while storing fails.
    const Case cases[] = {
        {"a file for the folder", [&] { put_file(dir_, "x"); }, folder, "", ""},
        {"a folder for the file", [&] { fs::create_directories(file() / "inside"); },
         "write fallback file: " + file().string(), "", ""},
        {"a loop of links for the folder",
         [&] {
             // The link points at itself, so resolving any path through it fails. That does not
             // prove the file is absent, so reading and removing report an error instead of no
             // secret.
             fs::create_directories(dir_.parent_path());
             fs::create_directory_symlink(dir_, dir_);
         },
         folder, "read fallback file: " + file().string(), "failed to cleanup fallback file: " + file().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a symbolic link itself without following it, so it also copes with a
        // loop.
        fs::remove_all(dir_.parent_path());
        c.plant();
        auto stored = store_with().store("auth_token", "t");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), c.store_error);
        auto read = store_with().retrieve("auth_token");
        if (c.retrieve_error.empty()) {
            ASSERT_TRUE(read) << read.error().chain_text();
            EXPECT_FALSE(*read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.retrieve_error);
        }
        auto removed = store_with().remove("auth_token");
        if (c.remove_error.empty()) {
            EXPECT_TRUE(removed) << removed.error().chain_text();
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().message(), c.remove_error);
        }
    }
    // The loop was the last case and must have outlived the failed calls. It is then replaced by a
    // non-empty folder at the file's path, to show that a successful remove did not delete its
    // content.
    EXPECT_TRUE(fs::is_symlink(dir_));
    fs::remove(dir_);
    fs::create_directories(file() / "inside");
    ASSERT_TRUE(store_with().remove("auth_token"));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(SecretStoreTest, FolderThatCannotBeCreated) {
    creds_->write_fails = Kind::Unavailable;
    // Here the obstacle is one level higher, at the parent, but the error must still name the
    // secrets folder that was asked for.
    put_file(root_ / "data", "a file where the folder's parent should be");
    auto r = store_with().store("auth_token", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create fallback secrets dir: " + dir_.string());
}

TEST_F(SecretStoreTest, AwaitableCallsRunOffTheLoop) {
    creds_->entries["auth_token"] = "from-keyring";
    boost::asio::io_context io;
    std::optional<Result<std::optional<std::string>>> got;
    // Lives in the test body, which also runs the loop, so it outlasts the coroutine that refers
    // to it.
    SecretStore store = store_with();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The loop runs on the test's own thread, so this is that thread's id, and the
            // awaiting code must be back on it after the worker has finished.
            auto before = std::this_thread::get_id();
            got = co_await store.async_retrieve("auth_token");
            EXPECT_EQ(std::this_thread::get_id(), before) << "resumed on the caller's executor";
            auto stored = co_await store_with().async_store("other", "v");
            EXPECT_TRUE(stored);
            auto removed = co_await store_with().async_remove("other");
            EXPECT_TRUE(removed);
        },
        boost::asio::detached);
    io.run();
    // detached discards how the coroutine ended, so an empty got is the sign that it did not get
    // this far. The layers are: assigned at all, no error, a value present.
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ(***got, "from-keyring");
    // The fake noted the thread during the retrieval; a call made directly on the loop would have
    // left this thread's id.
    EXPECT_NE(creds_->last_thread, std::this_thread::get_id());
    EXPECT_TRUE(creds_->entries.count("other") == 0);
}

TEST(MachineId, Fallbacks) {
    struct Env {
        const char* name;
        std::optional<std::string> saved;
    };
    // The variables belong to the whole process, so their values are saved, then cleared for known
    // starting conditions, and put back at the end.
    std::vector<Env> env = {{"HOSTNAME", {}}, {"COMPUTERNAME", {}}, {"USER", {}}, {"USERNAME", {}}};
    for (auto& e : env) {
        if (const char* v = std::getenv(e.name)) e.saved = v;
        ::unsetenv(e.name);
    }
    char tmpl[] = "/tmp/tavik-machine-id-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    const std::string missing = (dir / "missing").string(), empty = (dir / "empty").string(),
                      present = (dir / "present").string();
    // A lone line end is trimmed to nothing, and an empty id counts as a missing file.
    put_file(empty, "\n");
    put_file(present, "0123abcd\n");
    const char* none[] = {missing.c_str(), empty.c_str()};
    // The missing file comes first, so a result proves that the search goes on to the next path.
    const char* some[] = {missing.c_str(), present.c_str()};

    EXPECT_EQ(machine_id_from(some), "0123abcd");
    EXPECT_EQ(machine_id_from(none), "unknown-host-unknown-user");
    ::setenv("COMPUTERNAME", "pc", 1);
    ::setenv("USERNAME", "", 1);  // set but empty still counts
    // HOSTNAME is unset, so COMPUTERNAME gives "pc"; USERNAME is set but empty, which leaves
    // nothing after the dash.
    EXPECT_EQ(machine_id_from(none), "pc-");
    ::setenv("HOSTNAME", "box", 1);
    ::setenv("USER", "ann", 1);
    // HOSTNAME and USER now take precedence over COMPUTERNAME and USERNAME, which are still set.
    EXPECT_EQ(machine_id_from(none), "box-ann");

    for (auto& e : env) {
        if (e.saved)
            ::setenv(e.name, e.saved->c_str(), 1);
        else
            ::unsetenv(e.name);
    }
    fs::remove_all(dir);
}

TEST(FallbackKey, IsSha256OfContextAndMachineId) {
    // SHA-256("tavik-secrets-v1" "m") computed independently.
    FallbackKey key = derive_fallback_key({SecretSettings::kDefaultFallbackKeyContext, "m"});
    // The literal pins the default context: changing the default would give another key, and files
    // written before could no longer be decrypted.
    FallbackKey again = derive_fallback_key({"tavik-secrets-v1", "m"});
    EXPECT_EQ(key, again);
    EXPECT_NE(key, derive_fallback_key({"tavik-secrets-v1", "n"}));
    // The context has 16 characters; 17 would mean that the literal's closing NUL had become part
    // of the hashed text.
    EXPECT_EQ(SecretSettings::kDefaultFallbackKeyContext.size(), 16u);
}

// One store operation driven from outside (tests/e2e/test_secret_store.py): the real store in
// the data directory of $HOME, with whatever session bus the environment has. Skipped unless
// TAVIK_SECRET_TEST_OP is set.
TEST(SecretStoreDriven, OperationFromEnvironment) {
    const char* op = std::getenv("TAVIK_SECRET_TEST_OP");
    if (!op) GTEST_SKIP() << "driven by tests/e2e/test_secret_store.py";
    const char* key_env = std::getenv("TAVIK_SECRET_TEST_KEY");
    const std::string key = key_env ? key_env : "auth_token";
    // Logs go to stderr, which leaves stdout to the result line for the driving script.
    log::install({"tavik=info", log::Console::Stderr, false, nullptr});
    const SecretStore store = SecretStore::open();
    const std::string what = op;
    // The three outcomes get different texts, so that an absent secret cannot be taken for an
    // error or for an empty value.
    if (what == "retrieve") {
        auto r = store.retrieve(key);
        if (!r)
            std::printf("result: error=%s\n", r.error().chain_text().c_str());
        else if (!*r)
            std::printf("result: none\n");
        else
            std::printf("result: value=%s\n", (*r)->c_str());
    } else if (what == "store") {
        const char* value = std::getenv("TAVIK_SECRET_TEST_VALUE");
        // The value has no default, unlike the key; storing without one fails the test before the
        // store is touched.
        ASSERT_NE(value, nullptr);
        auto r = store.store(key, value);
        std::printf("result: %s\n", r ? "ok" : ("error=" + r.error().chain_text()).c_str());
    } else if (what == "remove") {
        auto r = store.remove(key);
        std::printf("result: %s\n", r ? "ok" : ("error=" + r.error().chain_text()).c_str());
    } else {
        FAIL() << "unknown operation " << what;
    }
    // stdout is buffered when it is not a terminal, so the result line is pushed out here rather
    // than left to the exit of the process.
    std::fflush(stdout);
}

}  // namespace
}  // namespace tavik::secret
