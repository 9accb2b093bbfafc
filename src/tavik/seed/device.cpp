/*
 * Gathers facts about the machine and turns them into request headers. collect reads them from the
 * environment, /sys and system calls, with placeholders where a source gives nothing, then derives
 * the device id and, from that id and five other facts, the fingerprint, so those fields must be
 * filled first. with_cloud copies a finished context and gives it the identity of a workspace.
 * Contexts are handed out as shared const objects; header_pairs offers views into one, and
 * apply_headers and insert_headers copy these into a request's header list.
 */
#include "tavik/seed/device.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sodium/crypto_hash_sha256.h>

#include "tavik/build_info.hpp"
#include "tavik/i18n/system_language.hpp"
#include "tavik/io/machine_id.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/env.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik::config";

#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "x86_64";
#endif

std::optional<std::string> env_trimmed(const char* name) {
    return text::trim_white_space_or_none(text::env_text(name));
}

// Bytes that are not UTF-8 are replaced rather than refused. The result is a string of its own, so
// it does not depend on the decoded temporary.
std::string trimmed_text(std::string bytes) {
    return std::string(text::trim_white_space(text::decode_utf8_lossy(bytes)));
}

// A file that cannot be opened and one that holds only white space both give nothing, so callers
// need one fallback for the two.
std::optional<std::string> read_trimmed(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string t = trimmed_text(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    if (t.empty()) return std::nullopt;
    return t;
}

// libsodium's SHA-256 needs no set-up; OpenSSL's would load the system's OpenSSL configuration
// first, which the daemon's start has no other use for.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    hex.reserve(sizeof digest * 2);
    // Two digits per byte keep leading zeros, 0x05 giving "05", so the 32 bytes always make 64
    // characters.
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

std::string host_name() {
    // The variable is taken as set (even empty); an empty one gives the placeholder.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        // The first variable that is set decides, so an empty COMPUTERNAME gives the placeholder
        // even when HOSTNAME holds a name.
        if (auto v = text::env_text(name)) return v->empty() ? "unknown-host" : *v;
    }
    // The buffer is zeroed and its last byte is kept out of the call, so the text ends in a NUL
    // even if a long name is cut off without one.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) {
        std::string h(text::trim_white_space(text::decode_utf8_lossy(buf)));
        if (!h.empty()) return h;
    }
    return "unknown-host";
}

std::string memory_text() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return "unknown";
    // totalram counts units of mem_unit bytes. It is widened before multiplying, so the product
    // does not overflow where unsigned long has 32 bits.
    unsigned long long bytes = static_cast<unsigned long long>(si.totalram) * si.mem_unit;
    return fmt::format("{}MB", bytes / 1048576);
}

// A TZ value is passed on as text, while the fallback is the offset in force right now, which
// moves with daylight saving time. The fingerprint hashes this text and changes with it.
std::string timezone_text() {
    if (auto tz = env_trimmed("TZ")) return *tz;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return utc_offset_text(local.tm_gmtoff);
}

}  // namespace

// parse_client_type compares against these names, so a new type needs a case here and a place in
// the list there.
std::string_view client_type_name(ClientType t) {
    switch (t) {
    case ClientType::Desktop:
        return "DESKTOP";
    case ClientType::Mobile:
        return "MOBILE";
    case ClientType::Cli:
        return "CLI";
    case ClientType::Seed:
        return "SEED";
    }
    // Reached only by a value that is none of the enumerators.
    return "DESKTOP";
}

// Case and outer white space do not matter: " cli " becomes "CLI" and matches. Other text, the
// empty one included, gives nothing.
std::optional<ClientType> parse_client_type(std::string_view text) {
    std::string up(text::trim_white_space(text));
    // Only a to z are raised, by hand, so the outcome does not hang on the process locale.
    for (auto& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (ClientType t : {ClientType::Desktop, ClientType::Mobile, ClientType::Cli, ClientType::Seed})
        if (up == client_type_name(t)) return t;
    return std::nullopt;
}

// An unset, unknown or reserved value ends in the fallback, which is returned unchecked. SEED
// parses as a type but cannot be chosen through the environment.
ClientType client_type_from_env(ClientType fallback) {
    auto v = env_trimmed("TAVIK_CLIENT_TYPE");
    if (!v) return fallback;
    auto t = parse_client_type(*v);
    if (!t) {
        TLOG_WARN(kTarget, "Invalid TAVIK_CLIENT_TYPE; falling back to default", {"value", *v});
        return fallback;
    }
    if (*t == ClientType::Seed) {
        TLOG_WARN(kTarget, "TAVIK_CLIENT_TYPE=SEED is reserved for container daemon; falling back", {"value", *v});
        return fallback;
    }
    return *t;
}

// Hashes a fixed tag, a NUL and the machine id, so the device id differs from a plain hash of the
// machine id. Changing the tag or the separator would give every machine a new device id.
std::string device_id_from_machine_id(std::string_view machine_id) {
    std::string input("tavik/device-id/v1");
    // The NUL is added separately because building a string from a literal stops at the first one.
    input.push_back('\0');
    input.append(machine_id);
    return sha256_hex(input);
}

std::string device_fingerprint(std::string_view device_id, std::string_view arch, std::string_view brand,
                               std::string_view model, std::string_view locale, std::string_view timezone) {
    std::string input("tavik/device-fingerprint/v1");
    input.push_back('\0');
    // Each part ends in a NUL so that neighbours cannot run together: "ab" with "c" and "a" with
    // "bc" would otherwise hash the same. The order of the parts belongs to the value too.
    for (std::string_view part : {device_id, arch, brand, model, locale, timezone}) {
        input.append(part);
        input.push_back('\0');
    }
    return sha256_hex(input);
}

std::string machine_id_text(std::span<const char* const> id_files) {
    if (auto id = io::read_machine_id(id_files, trimmed_text)) return *id;
    // Without a readable id the text is made up of the host name and architecture, such as
    // "fallback:box:linux:x86_64". A device id derived from it lasts only as long as the host name
    // does.
    return fmt::format("fallback:{}:linux:{}", host_name(), kArch);
}

// The Locale header names the same preferred language that picks the UI language.
std::string locale_from_env() { return i18n::system_ui_language().value_or("unknown"); }

// Takes seconds east of UTC: 19800 gives "+05:30", -12600 gives "-03:30" and 0 gives "+00:00".
// Seconds beyond a whole minute are dropped.
std::string utc_offset_text(long offset) {
    char sign = offset >= 0 ? '+' : '-';
    // The sign is taken off first, as division and remainder of a negative number would put a
    // minus into both fields.
    long a = offset >= 0 ? offset : -offset;
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// Takes the first mode of the first connector, in name order, that is not reported as unconnected
// and has a usable mode line; "1920x1080i" gives "1920x1080".
std::string first_connected_screen(const char* drm_dir) {
    std::error_code ec;
    std::vector<fs::path> connectors;
    // With the error code passed in, a directory that cannot be opened gives an empty loop instead
    // of an exception, and the answer is "unknown".
    for (const auto& entry : fs::directory_iterator(drm_dir, ec)) {
        std::string name = entry.path().filename().string();
        // A connector is named like card0-HDMI-A-1; plain card0 is the graphics card and has no
        // dash.
        if (name.starts_with("card") && name.find('-') != std::string::npos) connectors.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the choice the same on each run with the
    // same connectors.
    std::sort(connectors.begin(), connectors.end());
    for (const auto& c : connectors) {
        auto status = read_trimmed(c / "status");
        // Only a status that is there and says something else rules a connector out; without one,
        // its modes decide.
        if (status && *status != "connected") continue;
        auto modes = read_trimmed(c / "modes");
        if (!modes) continue;
        std::string first = modes->substr(0, modes->find('\n'));
        auto x = first.find('x');
        // A line with nothing before the x is passed over, and so is one with no digit after it,
        // so "x1080" and "1920x" both lead to the next connector.
        if (x == std::string::npos || x == 0) continue;
        std::size_t end = x + 1;
        while (end < first.size() && first[end] >= '0' && first[end] <= '9') ++end;
        if (end == x + 1) continue;
        return first.substr(0, end);
    }
    return "unknown";
}

std::string new_session_id() {
    unsigned char b[16];
    // The system's random source, straight: OpenSSL's generator would be set up for these 16
    // bytes alone. Should the system refuse, OpenSSL's is the last resort.
    if (getentropy(b, sizeof b) != 0 && RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
    // These two lines set the version and variant bits of a random (version 4) UUID and leave the
    // other bits alone: 0xff becomes 0x4f here and 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

std::string app_build_id() {
    // A stable identifier of this build: the version and profile it was built with.
    return sha256_hex(fmt::format("tavik {} {}", build::kVersion, build::kProfile)).substr(0, 7);
}

std::shared_ptr<const DeviceContext> DeviceContext::collect(std::string_view client_type,
                                                            std::optional<std::string> explicit_device_id) {
    auto ctx = std::make_shared<DeviceContext>();
    auto parsed = parse_client_type(client_type);
    // Stays Desktop unless the text parses to a type other than Seed, so a wrong client type costs
    // a warning and not the context.
    ClientType t = ClientType::Desktop;
    if (!parsed) {
        TLOG_WARN(kTarget, "DeviceContext::collect got invalid client_type; coerced to DESKTOP",
                  {"value", std::string(client_type)});
    } else if (*parsed == ClientType::Seed) {
        TLOG_WARN(kTarget, "DeviceContext::collect with SEED is reserved for with_cloud; coerced to DESKTOP",
                  {"value", std::string(client_type)});
    } else {
        t = *parsed;
    }
    ctx->client_type = client_type_name(t);
    ctx->device_brand = read_trimmed("/sys/class/dmi/id/sys_vendor").value_or("unknown");
    ctx->device_model = read_trimmed("/sys/class/dmi/id/product_name").value_or("unknown");
    ctx->device_arch = kArch;
    ctx->device_memory = memory_text();
    ctx->device_screen = first_connected_screen("/sys/class/drm");
    ctx->timezone = timezone_text();
    ctx->locale = locale_from_env();
    ctx->net_type = env_trimmed("TAVIK_NET_TYPE").value_or("unknown");
    ctx->net_carrier = "unknown";
    ctx->session_id = new_session_id();
    // An explicit id is used as given, without hashing; the machine id files are read only when
    // there is none.
    ctx->device_id = explicit_device_id ? *explicit_device_id
                                        : device_id_from_machine_id(machine_id_text(io::kMachineIdFiles));
    // The qualifier is needed because the bare name would find the member of the same name.
    ctx->device_fingerprint = seed::device_fingerprint(ctx->device_id, ctx->device_arch, ctx->device_brand,
                                                       ctx->device_model, ctx->locale, ctx->timezone);
    ctx->app_build = app_build_id();
    TLOG_DEBUG(kTarget, "device context collected", {"client_type", ctx->client_type}, {"device_id", ctx->device_id},
               {"device_brand", ctx->device_brand}, {"device_model", ctx->device_model},
               {"device_arch", ctx->device_arch}, {"device_memory", ctx->device_memory},
               {"device_screen", ctx->device_screen}, {"app_build", ctx->app_build}, {"net_type", ctx->net_type},
               {"timezone", ctx->timezone}, {"locale", ctx->locale}, {"session_id", ctx->session_id});
    return ctx;
}

// Brand, model, architecture, locale and the other facts stay those of the base. The device id
// depends on the workspace alone, so it is the same on each call, while the session id is new each
// time.
std::shared_ptr<const DeviceContext> DeviceContext::with_cloud(const DeviceContext& base,
                                                               std::string_view workspace_id) {
    auto ctx = std::make_shared<DeviceContext>(base);
    ctx->client_type = "SEED";
    ctx->device_id = "cloud-" + std::string(workspace_id);
    // The device id is one of the hashed parts, so the fingerprint copied from the base would no
    // longer match it.
    ctx->device_fingerprint = seed::device_fingerprint(ctx->device_id, base.device_arch, base.device_brand,
                                                       base.device_model, base.locale, base.timezone);
    ctx->session_id = new_session_id();
    return ctx;
}

// The values are views into this context, so the pairs must not outlive it.
std::vector<std::pair<std::string_view, std::string_view>> DeviceContext::header_pairs() const {
    return {
        {"Client-Type", client_type},
        {"Device-Id", device_id},
        {"Device-Model", device_model},
        {"Device-Brand", device_brand},
        {"Device-Arch", device_arch},
        {"Device-Memory", device_memory},
        {"Device-Screen", device_screen},
        {"Device-Fingerprint", device_fingerprint},
        {"App-Build", app_build},
        {"Net-Type", net_type},
        {"Net-Carrier", net_carrier},
        {"Timezone", timezone},
        {"Locale", locale},
        {"Session-Id", session_id},
    };
}

// Adds to the end without looking at what is there, so a header already in the list stays beside
// the new one; insert_headers replaces it instead.
void DeviceContext::apply_headers(std::vector<net::HttpHeader>& headers) const {
    for (auto [name, value] : header_pairs()) headers.push_back({std::string(name), std::string(value)});
}

// Checks and inserts one header at a time. If a later value is refused, the earlier ones are
// already in the list: a bad Device-Model leaves Client-Type and Device-Id replaced.
Result<void> DeviceContext::insert_headers(std::vector<net::HttpHeader>& headers) const {
    for (auto [name, value] : header_pairs()) {
        // Control characters are refused, line breaks among them, but a tab (0x09) and bytes from
        // 0x80 up pass.
        for (unsigned char c : value)
            if ((c <= 0x08) || (c >= 0x0a && c <= 0x1f) || c == 0x7f)
                return failf("invalid {} header value: {}", name, value);
        // Header names ignore case, so an existing "device-id" is removed before "Device-Id" is
        // added. The sizes are compared first because std::equal would otherwise read past the end
        // of a shorter name.
        std::erase_if(headers, [&](const net::HttpHeader& h) {
            return h.name.size() == name.size() &&
                   std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        });
        headers.push_back({std::string(name), std::string(value)});
    }
    return {};
}

}  // namespace tavik::seed
