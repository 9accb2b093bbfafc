#pragma once
// Who this device is, as the cloud service sees it: 14 header values collected once per daemon
// (state::AppState collects them on first use) and shared read-only afterwards.
//
//     auto device = seed::DeviceContext::collect(
//         seed::client_type_name(seed::client_type_from_env(seed::ClientType::Cli)));
//     device->apply_headers(request.headers);   // the 14 headers, in their fixed order
//
// Linux sources: /etc/machine-id (else /var/lib/dbus/machine-id, else a host-name fallback) for
// Device-Id, /sys/class/dmi/id/{sys_vendor,product_name}, sysinfo(2) for memory, the first
// connected DRM mode for the screen, TZ or the local UTC offset, and the system's preferred UI
// language (i18n/system_language.hpp).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::seed {

enum class ClientType { Desktop, Mobile, Cli, Seed };

std::string_view client_type_name(ClientType t);  // "DESKTOP", "MOBILE", "CLI", "SEED"
// Trimmed, ASCII upper-cased, compared with the four names; nullopt for anything else.
std::optional<ClientType> parse_client_type(std::string_view text);
// TAVIK_CLIENT_TYPE, or `fallback` when it is unset, blank, unknown or SEED (the last two warn).
ClientType client_type_from_env(ClientType fallback);

struct DeviceContext {
    std::string client_type;
    std::string device_id;
    std::string device_model;
    std::string device_brand;
    std::string device_arch;
    std::string device_memory;
    std::string device_screen;
    std::string device_fingerprint;
    std::string app_build;
    std::string net_type;
    std::string net_carrier;
    std::string timezone;
    std::string locale;
    std::string session_id;

    // Never fails: every probe has a fallback. SEED and unknown types become DESKTOP (warned).
    static std::shared_ptr<const DeviceContext> collect(std::string_view client_type,
                                                        std::optional<std::string> explicit_device_id = {});
    // The container daemon's context: client type SEED, device id "cloud-<workspace>", its own
    // fingerprint and session id; everything else copied.
    static std::shared_ptr<const DeviceContext> with_cloud(const DeviceContext& base, std::string_view workspace_id);

    // (header name, value) in the fixed order: Client-Type, Device-Id, ..., Session-Id.
    std::vector<std::pair<std::string_view, std::string_view>> header_pairs() const;
    // Appends the 14 headers unchecked; a bad value makes the request fail when it is sent.
    void apply_headers(std::vector<net::HttpHeader>& headers) const;
    // Sets the 14 headers (replacing same-named ones), stopping at the first value holding a
    // control character: "invalid Timezone header value: <value>".
    Result<void> insert_headers(std::vector<net::HttpHeader>& headers) const;
};

// Hex SHA-256 of "tavik/device-id/v1" NUL <machine id>.
std::string device_id_from_machine_id(std::string_view machine_id);
// Hex SHA-256 of "tavik/device-fingerprint/v1" NUL, then each value followed by NUL.
std::string device_fingerprint(std::string_view device_id, std::string_view arch, std::string_view brand,
                               std::string_view model, std::string_view locale, std::string_view timezone);

// Probes, exposed for tests.
std::string machine_id_text(std::span<const char* const> id_files);  // chosen id before hashing
std::string locale_from_env();                                       // "zh-CN", or "unknown"
std::string utc_offset_text(long offset_seconds);                    // "+05:30", "-03:30"
std::string first_connected_screen(const char* drm_dir);             // "1920x1080", or "unknown"
std::string new_session_id();                                        // random v4 UUID
std::string app_build_id();                                          // 7 lower-case hex digits

}  // namespace tavik::seed
