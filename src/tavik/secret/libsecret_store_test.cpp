#include "tavik/secret/libsecret_store.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tavik/secret/libsecret_api.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/test_support/scoped_env.hpp"

extern char** environ;

namespace tavik::secret {
namespace {

namespace fs = std::filesystem;
using Kind = CredentialError::Kind;
using test_support::ScopedEnv;

// With no session bus the Secret Service counts as unavailable, quickly, and the store falls
// back to its file.
TEST(LibsecretStore, NoSessionBusIsUnavailable) {
    std::optional<std::string> saved;
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-test-bus", 1);

    LibsecretStore keyring(std::chrono::milliseconds(3000));
    auto start = std::chrono::steady_clock::now();
    auto r = keyring.read("tavik", "auth_token");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unavailable) << r.error().error.chain_text();
    EXPECT_LT(took, std::chrono::seconds(2));
    auto w = keyring.write("tavik", "auth_token", "auth_token.tavik", "t");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::Unavailable);

    char tmpl[] = "/tmp/tavik-secret-nobus-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    SecretSettings s;
    s.fallback_dir = dir / "secrets";
    ASSERT_TRUE(SecretStore::open(s).store("auth_token", "tok"));
    EXPECT_TRUE(fs::exists(dir / "secrets" / "auth_token.enc"));
    auto back = SecretStore::open(s).retrieve("auth_token");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "tok");
    fs::remove_all(dir);

    if (saved)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Every function the store calls is found in the installed library. A misspelt or vanished
// name would otherwise pass for "no Secret Service" and hide behind the fallback file.
TEST(LibsecretStore, InstalledLibraryHasEveryFunction) {
    auto api = glib::load();
    ASSERT_TRUE(api) << api.error().chain_text();
}

// Without libsecret there is no Secret Service: every operation says so (naming the library),
// and the secret store keeps, reads and removes the secret in its file instead.
TEST(LibsecretStore, MissingLibraryMeansTheFallbackFile) {
    // A bus address, so that the library is asked for at all.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-test-bus");
    const std::string absent = "libtavik-test-absent-secret.so.0";
    auto keyring = std::make_shared<LibsecretStore>(std::chrono::milliseconds(3000), absent);
    auto expect_unavailable = [&](const auto& r, const char* op) {
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().kind, Kind::Unavailable) << op;
        EXPECT_THAT(r.error().error.chain_text(), ::testing::HasSubstr(absent)) << op;
    };
    expect_unavailable(keyring->read("tavik", "auth_token"), "read");
    expect_unavailable(keyring->write("tavik", "auth_token", "auth_token.tavik", "t"), "write");
    expect_unavailable(keyring->remove("tavik", "auth_token"), "remove");

    char tmpl[] = "/tmp/tavik-secret-nolib-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    SecretSettings s;
    s.fallback_dir = dir / "secrets";
    SecretStore store(keyring, s);
    ASSERT_TRUE(store.store("auth_token", "tok"));
    EXPECT_TRUE(fs::exists(dir / "secrets" / "auth_token.enc"));
    auto back = store.retrieve("auth_token");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "tok");
    ASSERT_TRUE(store.remove("auth_token"));
    EXPECT_FALSE(fs::exists(dir / "secrets" / "auth_token.enc"));
    fs::remove_all(dir);
}

// Where no session bus can be found (no address, no bus in the runtime directory, no display)
// the library is not even loaded: the answer is "unavailable" before the library is asked for.
TEST(LibsecretStore, NoConceivableBusIsUnavailableBeforeLoading) {
    char tmpl[] = "/tmp/tavik-secret-runtime-XXXXXX";
    fs::path runtime = ::mkdtemp(tmpl);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr), display("DISPLAY", nullptr),
        dir("XDG_RUNTIME_DIR", runtime.c_str());
    LibsecretStore keyring(std::chrono::milliseconds(3000), "libtavik-test-absent-secret.so.0");
    auto r = keyring.read("tavik", "auth_token");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unavailable);
    EXPECT_THAT(r.error().error.chain_text(), ::testing::HasSubstr("no session bus"));

    // A bus socket in the runtime directory is worth asking about.
    std::ofstream(runtime / "bus").put('\0');
    auto asked = keyring.read("tavik", "auth_token");
    ASSERT_FALSE(asked);
    EXPECT_THAT(asked.error().error.chain_text(), ::testing::HasSubstr("libtavik-test-absent-secret.so.0"));
    fs::remove_all(runtime);
}

// A private session bus on which a peer owns the Secret Service's name and never answers.
// Runs in a child process of its own (a death test) so that the bus it sets up cannot leak into
// GLib's or libsecret's process-wide state for the other tests.
[[noreturn]] void check_silent_service_is_cut_off() {
    char tmpl[] = "/tmp/tavik-silent-bus-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) std::_Exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string config = "--config-file=" + (dir / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    pid_t bus_pid = 0;
    if (posix_spawnp(&bus_pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) std::_Exit(3);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The silent peer: owns the name and drops every call addressed to it.
    GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!peer) std::_Exit(4);
    g_dbus_connection_add_filter(
        peer,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!owned) std::_Exit(5);
    g_variant_unref(owned);

    LibsecretStore keyring(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto r = keyring.read("tavik", "auth_token");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int status = 0;
    if (r) {
        std::fprintf(stderr, "read succeeded\n");
        status = 6;
    } else if (r.error().kind != Kind::Failed || took > std::chrono::milliseconds(1500)) {
        std::fprintf(stderr, "wrong outcome: %s after %lld ms\n", r.error().error.chain_text().c_str(),
                     static_cast<long long>(took.count()));
        status = 7;
    } else {
        std::fprintf(stderr, "cut off: %s\n", r.error().error.chain_text().c_str());
    }
    ::kill(bus_pid, SIGTERM);
    ::waitpid(bus_pid, nullptr, 0);
    fs::remove_all(dir);
    std::_Exit(status);
}

TEST(LibsecretStoreDeathTest, SilentServiceIsCutOffAtTheBound) {
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_silent_service_is_cut_off(), ::testing::ExitedWithCode(0),
                "cut off: Secret Service did not answer within 300 ms");
}

}  // namespace
}  // namespace tavik::secret
