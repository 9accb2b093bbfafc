/*
 * Checks how client types are parsed, how identity digests are built, what the probes return, and
 * how collected values become request headers. Environment changes go through a scoped guard, and
 * the probes read small files from a temporary directory. The environment belongs to the whole
 * process, so these tests must not run on parallel threads of one process.
 */
#include "tavik/seed/device.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tavik::seed {
namespace {

namespace fs = std::filesystem;

// Sets one variable for the guard's lifetime, or unsets it for a null value, then restores the
// earlier state. An empty old means the variable did not exist, which differs from its being set
// to an empty string.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(const char* n, const char* v) : name(n) {
        // The old value is copied before the variable changes, because a later setenv or unsetenv
        // may invalidate the pointer from getenv.
        if (const char* o = std::getenv(n)) old = o;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(ClientType, ParseAndEnvironment) {
    EXPECT_EQ(parse_client_type("  mobile "), ClientType::Mobile);
    EXPECT_EQ(parse_client_type("Cli"), ClientType::Cli);
    EXPECT_EQ(parse_client_type("seed"), ClientType::Seed);
    EXPECT_EQ(parse_client_type("tablet"), std::nullopt);
    EXPECT_EQ(parse_client_type(""), std::nullopt);
    // SeEd shows the difference from the parser above: it parses as Seed, yet the environment
    // reader returns the fallback. A null value means unset.
    struct Case {
        const char* value;
        ClientType expected;
    } cases[] = {{nullptr, ClientType::Cli},
                 {"  ", ClientType::Cli},
                 {"desktop", ClientType::Desktop},
                 {"SeEd", ClientType::Cli},
                 {"tablet", ClientType::Cli}};
    for (const auto& c : cases) {
        EnvGuard g("TAVIK_CLIENT_TYPE", c.value);
        EXPECT_EQ(client_type_from_env(ClientType::Cli), c.expected) << (c.value ? c.value : "<unset>");
    }
}

TEST(DeviceContext, IdentityDigests) {
    // Expected values computed independently (Python hashlib).
    EXPECT_EQ(device_id_from_machine_id("abc"), "b9557196981281ec854d8fc8daafe4ec94f0dd89839113145a93331a52a86639");
    // The order of the six values is part of the digest, so swapping arguments or dropping a
    // separator changes the fingerprint of existing devices.
    EXPECT_EQ(device_fingerprint("id", "x86_64", "B", "M", "en-US", "+00:00"),
              "6cae782091330d24d7b188daa82fdbf43baa586d98b0309424ade4069d91c301");
}

TEST(DeviceContext, Probes) {
    EXPECT_EQ(utc_offset_text(0), "+00:00");
    EXPECT_EQ(utc_offset_text(5 * 3600 + 45 * 60), "+05:45");
    // The offset is -12600 seconds. The sign has to be taken off before dividing, since rounding
    // -3.5 hours down would give -04 as the hour.
    EXPECT_EQ(utc_offset_text(-(3 * 3600 + 30 * 60)), "-03:30");

    // The process id keeps simultaneous test processes apart, and the removal clears files left by
    // an interrupted run that had the same id.
    fs::path dir = fs::temp_directory_path() / ("tavik-device-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "drm" / "card0-eDP-1");
    fs::create_directories(dir / "drm" / "card0-HDMI-A-1");
    std::ofstream(dir / "drm" / "card0-HDMI-A-1" / "status") << "connected\n";
    std::ofstream(dir / "drm" / "card0-HDMI-A-1" / "modes") << "2560x1440\n1920x1080\n";
    std::ofstream(dir / "drm" / "card0-eDP-1" / "status") << "disconnected\n";
    std::ofstream(dir / "drm" / "card0-eDP-1" / "modes") << "1366x768\n";
    // The eDP connector is skipped although it lists a mode, because its status is disconnected.
    // For the connected one the first line of modes wins, not the second.
    EXPECT_EQ(first_connected_screen((dir / "drm").c_str()), "2560x1440");
    EXPECT_EQ(first_connected_screen((dir / "none").c_str()), "unknown");

    std::ofstream(dir / "empty-id") << "  \n";
    std::ofstream(dir / "machine-id") << "0123abc\n";
    std::string empty = (dir / "empty-id").string(), real = (dir / "machine-id").string();
    const char* files[] = {empty.c_str(), real.c_str()};
    // Paths are tried in array order. The first file holds only white space, which counts as no
    // id, so the second supplies it without its newline.
    EXPECT_EQ(machine_id_text(files), "0123abc");
    {
        EnvGuard c("COMPUTERNAME", "PC1");
        const char* none[] = {empty.c_str()};
        // The architecture is taken from a collected context so that the expected fallback text
        // holds on whatever machine runs the test.
        std::string arch = DeviceContext::collect("CLI")->device_arch;
        EXPECT_EQ(machine_id_text(none), "fallback:PC1:linux:" + arch);
    }
    fs::remove_all(dir);

    // The first LANGUAGE entry is used, without its codeset. In the second row LC_ALL is C, which
    // settles the result as unknown without a look at LANG.
    struct Case {
        const char *language, *lc_all, *lang, *expected;
    } cases[] = {{"zh_CN.UTF-8:en", nullptr, nullptr, "zh-CN"},
                 {nullptr, "C", "de_DE.UTF-8", "unknown"},
                 {nullptr, nullptr, "C.UTF-8", "unknown"},
                 {nullptr, "pt_BR@x", nullptr, "pt-BR"}};
    EnvGuard m("LC_MESSAGES", nullptr);
    for (const auto& c : cases) {
        EnvGuard a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LANG", c.lang);
        EXPECT_EQ(locale_from_env(), c.expected);
    }
}

TEST(DeviceContext, CollectAndCloudVariant) {
    EnvGuard tz("TZ", " Asia/Shanghai ");
    EnvGuard net("TAVIK_NET_TYPE", nullptr);
    auto a = DeviceContext::collect("desktop");
    auto b = DeviceContext::collect("SEED");
    auto c = DeviceContext::collect("tablet");
    EXPECT_EQ(a->client_type, "DESKTOP");
    EXPECT_EQ(b->client_type, "DESKTOP");
    EXPECT_EQ(c->client_type, "DESKTOP");
    EXPECT_EQ(a->timezone, "Asia/Shanghai");
    EXPECT_EQ(a->net_type, "unknown");
    EXPECT_EQ(a->net_carrier, "unknown");
    // Identity stays the same across collections in one environment, while the session id is drawn
    // anew for each context.
    EXPECT_EQ(a->device_id, b->device_id);
    EXPECT_EQ(a->device_fingerprint, b->device_fingerprint);
    EXPECT_NE(a->session_id, b->session_id);
    EXPECT_EQ(a->session_id.size(), 36u);
    // Eight digits, a hyphen, four digits and another hyphen put the UUID version digit at index
    // 14.
    EXPECT_EQ(a->session_id[14], '4');
    EXPECT_EQ(a->app_build.size(), 7u);
    EXPECT_EQ(DeviceContext::collect("CLI", "explicit")->device_id, "explicit");

    auto cloud = DeviceContext::with_cloud(*a, "w-1");
    EXPECT_EQ(cloud->device_id, "cloud-w-1");
    EXPECT_EQ(cloud->client_type, "SEED");
    // The device id is an input of the fingerprint, so the cloud id must bring a new fingerprint
    // even though the hardware values are copied.
    EXPECT_NE(cloud->device_fingerprint, a->device_fingerprint);
    EXPECT_NE(cloud->session_id, a->session_id);
    EXPECT_EQ(cloud->device_memory, a->device_memory);
    EXPECT_EQ(cloud->locale, a->locale);
}

TEST(DeviceContext, Headers) {
    DeviceContext d = *DeviceContext::collect("cli");
    std::vector<net::HttpHeader> hs{{"Accept", "x"}};
    d.apply_headers(hs);
    const char* order[] = {
        "Accept",        "Client-Type",   "Device-Id",          "Device-Model", "Device-Brand", "Device-Arch",
        "Device-Memory", "Device-Screen", "Device-Fingerprint", "App-Build",    "Net-Type",     "Net-Carrier",
        "Timezone",      "Locale",        "Session-Id"};
    ASSERT_EQ(hs.size(), std::size(order));
    for (std::size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].name, order[i]);
    EXPECT_EQ(hs[1].value, "CLI");

    d.timezone = "Europe\nX-Evil: 1";
    std::vector<net::HttpHeader> map{{"client-type", "old"}};
    // Timezone is the twelfth header, so eleven are already in place when its newline is refused.
    // A failed call does not roll these back.
    auto r = d.insert_headers(map);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid Timezone header value: Europe\nX-Evil: 1");
    EXPECT_EQ(map.size(), 11u);  // the first eleven were set, the old Client-Type replaced
    EXPECT_EQ(map[0].name, "Client-Type");
}

}  // namespace
}  // namespace tavik::seed
