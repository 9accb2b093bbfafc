#pragma once
// Turning network traffic into text that is safe and bounded enough for a log line.
//
// Every secret is masked over the whole text first and only then is the text cut to the byte
// limit, so a cut can never leave half of a secret visible. Cuts never split a UTF-8 character.
// All functions are pure (apart from reading the byte limit once per process), never fail and
// may run on any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::redact {

// How many bytes of a body or text one log line may show: TAVIK_HTTP_LOG_MAX_BYTES when it holds
// a decimal number greater than 0, else 8192. Read once per process.
std::size_t http_log_max_bytes();
// The cap a value of that variable gives (nullptr: unset): ASCII digits with at most one leading
// '+', nothing else, within 64 bits and not 0; anything else gives 8192.
std::size_t log_max_bytes_from(const char* value);

inline constexpr std::string_view kMask = "***";

// Keys whose string values are masked wherever they stand in a text, matched exactly (case
// included) as a quoted key followed by a colon.
inline constexpr std::string_view kSecretJsonKeys[] = {
    "token",         "accessToken",  "refreshToken", "password",    "verifyingCode",   "secret",        "apiKey",
    "encryptionKey", "encryptionIv", "idCard",       "phoneNumber", "accessKeySecret", "securityToken", "runToken",
};

// Header names whose values are never shown, compared without regard to ASCII case.
inline constexpr std::string_view kSecretHeaders[] = {
    "authorization",     "proxy-authorization",  "cookie", "set-cookie", "x-api-key",
    "x-tavik-run-token", "x-oss-security-token",
};

// Secrets that sit under generic key names can only be found by their place in the document.
// A path names members from the top-level object down, joined by '.': "data.value".
// The account service's e-mail sign-in reply carries the bearer token as data.value.
inline constexpr std::string_view kSignInReplySecrets[] = {"data.value"};
// Bodies sent to the local sign-in routes (/api/auth/...): the e-mail one-time code as `code`,
// and the secret keys once more as members, since the routes' reader decodes a name spelled
// with escapes ("\u0074oken") that the textual pass cannot see.
inline constexpr auto kAuthRequestSecrets = [] {
    std::array<std::string_view, std::size(kSecretJsonKeys) + 1> paths{};
    paths[0] = "code";
    std::copy(std::begin(kSecretJsonKeys), std::end(kSecretJsonKeys), paths.begin() + 1);
    return paths;
}();

struct RedactOptions {
    std::size_t max_bytes = http_log_max_bytes();
    // Member paths whose string values are masked as well (see kSignInReplySecrets).
    std::span<const std::string_view> secret_paths = {};
};

// A body for the log: "<empty>", "<binary N bytes>" for non-text content types and for bytes
// that are not UTF-8, else the masked text, cut with "...truncated(N bytes)".
std::string redact_body(std::string_view body, std::optional<std::string_view> content_type,
                        const RedactOptions& options = {});

// A text known to be UTF-8 (frames, stream events, process output): "<empty>" or the masked text,
// cut like a body.
std::string redact_text(std::string_view text, const RedactOptions& options = {});

// The text with the string values of every key in kSecretJsonKeys replaced by "***", without
// parsing: works at any depth, inside arrays and on texts that are not (or no longer) JSON.
// A string value left open at the end of the text is masked up to the end.
std::string redact_json_keys(std::string_view text);

// A peer's text as an error text quotes it: the string values at `paths` (see
// kSignInReplySecrets) and then those of every secret key masked, as in the logs, but neither
// cut nor rendered, so the rest of the quoted body stays exact.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> paths = {});

// The text with the string values at `paths` masked. The text is parsed as JSON; when a path
// matched, the document is written back compactly with keys in ascending byte order; when none
// matched, the text comes back unchanged. A text that does not parse has the string values of
// the paths' last keys masked wherever they stand, as redact_json_keys does for its keys.
std::string redact_json_paths(std::string_view text, std::span<const std::string_view> paths);

// A request target for the log: the value of every query pair whose name, once decoded as a
// form field, is one of `keys` becomes "***"; everything else is kept byte for byte. The path is
// never touched.
std::string redact_target(std::string_view target, std::span<const std::string_view> keys = kSecretJsonKeys);

// True when a header of this name must be shown masked.
bool redact_header(std::string_view name);

struct Header {
    std::string_view name;
    std::string_view value;
};

// "{name=value, ...}": names lower-cased, secret values "***", values that are not printable
// ASCII (tab allowed) "<bin>", entries in ascending byte order. A header with several values is
// passed as several entries.
std::string format_headers(std::span<const Header> headers);

// True for content types whose bodies are never logged: event streams, multipart, octet
// streams, audio, video and images (case-sensitive prefixes, parameters included).
bool is_streaming_or_binary(std::optional<std::string_view> content_type);

// Key material for logs: "fp=<8 hex digits of SHA-256> len=<n>", or "fp=<empty> len=0".
std::string fingerprint(std::string_view bytes);

// Helpers shared with other log renderers.
// Where to cut `text` so that at most `limit` bytes remain and no UTF-8 character is split.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace tavik::redact
