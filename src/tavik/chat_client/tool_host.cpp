/*
 * Does the work of the tools that a reply asks this terminal to run: reading a local file and
 * looking up a location by IP address, while voice input is refused. Asking and doing are
 * separate: terminal_confirm builds the callback that puts the question to the user, and the
 * TerminalToolHost methods do the work without asking, so the callback has to come first. Results
 * are JSON objects and problems are error values with a readable text. Questions take turns
 * through one mutex, as several tool calls can run at once.
 */
#include "tavik/chat_client/tool_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include "tavik/async/blocking.hpp"
#include "tavik/async/mutex.hpp"
#include "tavik/config/app_config.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/config/toml_document.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/term/out.hpp"
#include "tavik/term/stdin.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Used when the call names no timeout; the constant below it is the most a call can ask for.
constexpr std::chrono::milliseconds kDefaultLookupTimeout{8000};
constexpr std::chrono::milliseconds kLongestLookupTimeout{60000};

// Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock writes
// a closing NUL besides. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9 characters of room; the call
// returns 8 and the resize drops the NUL. The length is passed as an int, so the input has to fit
// one.
std::string host_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string errno_text(int err) { return Error::from_errno(err).message(); }

// The path as the question names it: relative ones joined to the working directory, lexically.
std::string absolute_text(std::string_view path) {
    // Nothing is resolved: "../a" asked from /work is shown as "/work/../a". If the working
    // directory can't be found, the path is returned as given.
    if (path.starts_with('/')) return std::string(path);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::string(path);
    std::string joined = cwd.string();
    // The root directory already ends with a slash and must not get a second.
    if (!joined.ends_with('/')) joined += '/';
    return joined + std::string(path);
}

// The host without its port: "127.0.0.1:18937" -> "127.0.0.1", "[::1]:443" -> "[::1]".
std::string host_without_port(std::string_view host) {
    // Colons inside the brackets belong to the address, so the cut comes after the closing
    // bracket; without one the text is returned whole.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    std::size_t colon = host.find(':');
    // Exactly one colon marks a port. Two or more, as in a bare "::1", mean an IPv6 address, which
    // is kept whole.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return std::string(host.substr(0, colon));
    return std::string(host);
}

std::optional<std::string> geolocation_host_in(std::string_view toml_text) {
    // An unreadable file names no host; the build default applies.
    auto root = config::parse_toml_document(toml_text);
    if (!root) return std::nullopt;
    // A missing table, a missing key, a value that is not a string and an empty string all count
    // as no host.
    if (auto host = (*root)["geolocation"]["host"].value<std::string>(); host && !host->empty()) return host;
    return std::nullopt;
}

// The caller's result keeps the key with a null when the reply lacks a usable string, so its shape
// does not vary.
json::Value text_or_null(const json::Value& reply, const char* key) {
    if (reply.is_object() && reply.contains(key) && reply[key].is_string()) return reply[key];
    return json::Value(nullptr);
}

}  // namespace

// Only "y" and "yes" agree, in any letter case and with white space around them: " Yes " is
// allowed, while "yeah" and an empty line are not.
bool consent_answer_allows(std::string_view answer) {
    std::string_view a = text::trim_white_space(answer);
    std::string lower;
    for (char c : a) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower == "y" || lower == "yes";
}

// The question goes to standard error and the answer comes from standard input, so both must be
// terminals; standard output may be redirected. The check comes before the lock, so a call that
// can't ask does not wait for its turn. The guard lives to the end of the coroutine, which keeps
// each answer with its own question.
asio::awaitable<Consent> ask_consent(std::string question) {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) co_return Consent::NoTerminal;
    // Calls of one reply run concurrently: their questions come one after the other.
    auto guard = co_await terminal_input_turn().lock();
    // The erase sequence clears a progress note that may still stand on the line.
    const std::string shown = "\r\033[2K" + question;
    // A question that could not be shown counts as a no.
    if (!term::write_err(shown)) co_return Consent::Declined;
    term::stdin_pump().prompt_shown(shown);
    // A failed read and a read that yields no line both count as a no, so consent needs an actual
    // answer.
    auto answer = co_await term::stdin_pump().read_line();
    // The parentheses keep clang-format 14 from reading `answer && *answer` as a declaration.
    co_return (answer && *answer && consent_answer_allows(**answer)) ? Consent::Allowed : Consent::Declined;
}

// One mutex for the whole process, created at the first call. Code that reads an answer from the
// terminal has to take this same one, or two questions could compete for one line.
async::AsyncMutex& terminal_input_turn() {
    static async::AsyncMutex turn;
    return turn;
}

namespace {

// A prompt the tool would read, trimmed; empty when there is none.
std::string prompt_in(const json::Value& arguments) {
    // Trimmed the same way as in read_file_tool, so the path in the question is the path that is
    // opened.
    if (!arguments.is_object() || !arguments.contains("prompt") || !arguments["prompt"].is_string()) return {};
    return std::string(text::trim_white_space(arguments["prompt"].get<std::string>()));
}

}  // namespace

// The host and the asking function are moved into the returned callback. Its coroutine reads them
// from there, so the callback has to stay alive until the awaited answer is in.
tools::ConfirmTool terminal_confirm(std::string geolocation_host, Ask ask) {
    return [host = std::move(geolocation_host), ask = std::move(ask)](
               std::string tool, json::Value arguments) -> asio::awaitable<Result<bool>> {
        std::string question;
        if (tool == "file.read") {
            std::string path = prompt_in(arguments);
            // No question is needed without a path: read_file_tool refuses an empty one before it
            // touches the disk.
            if (path.empty()) co_return true;
            question = i18n::localize("cli.chat.frontend_tool.confirm_file_read",
                                      {{"path", term::shown(term::Stream::Err, absolute_text(path))}});
        } else {
            // Taken for each tool name other than file.read. The host is named because the lookup
            // sends a request to it.
            question = i18n::localize("cli.chat.frontend_tool.confirm_geolocation",
                                      {{"host", term::shown(term::Stream::Err, host)}});
        }
        auto asked = ask(std::move(question));
        Consent consent = co_await std::move(asked);
        // Being unable to ask is an error, not a false, so the caller can tell it from a user who
        // said no.
        if (consent == Consent::NoTerminal) co_return fail("no terminal to ask the user");
        co_return consent == Consent::Allowed;
    };
}

// stat and the read can block, so they go through run_blocking, with the prompt copied into the
// task.
asio::awaitable<Result<json::Value>> TerminalToolHost::file_read(std::optional<std::string> prompt) {
    // Named before it is awaited (HACKING.md, coroutine rule 1).
    auto read = async::run_blocking<Result<json::Value>>([prompt] { return read_file_tool(prompt); });
    co_return co_await std::move(read);
}

// The question names the host given to terminal_confirm and the request goes to this one; whoever
// sets both up has to pass the same host.
asio::awaitable<Result<json::Value>> TerminalToolHost::geolocation(std::optional<std::uint64_t> timeout_ms) {
    auto located = locate_by_ip(geolocation_host_, timeout_ms);
    co_return co_await std::move(located);
}

asio::awaitable<Result<json::Value>> TerminalToolHost::voice_input() { co_return voice_input_unsupported(); }

Result<json::Value> voice_input_unsupported() {
    return fail("voice.input is not supported in CLI (no microphone capture)");
}

// Judged by the name alone, not by the content. "src/Main.CPP" becomes "main.cpp" and gives
// text/x-c++; "a.tar.gz" is looked up as "gz", which is not in the table and gives the general
// type.
std::string_view mime_type_of(std::string_view path) {
    std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".json" gets the general type. Dots
    // in directory names don't count, since the path was cut at its last slash.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const std::string ext = name.substr(dot + 1);
    // Entries must be in lower case and without the dot, because that is the form of the text they
    // are compared with.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"txt", "text/plain"},
        {"md", "text/plain"},
        {"log", "text/plain"},
        {"rst", "text/plain"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"xml", "application/xml"},
        {"yaml", "application/yaml"},
        {"yml", "application/yaml"},
        {"toml", "application/toml"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"cjs", "application/javascript"},
        {"ts", "application/typescript"},
        {"tsx", "application/typescript"},
        {"rs", "text/x-rust"},
        {"py", "text/x-python"},
        {"go", "text/x-go"},
        {"java", "text/x-java"},
        {"c", "text/x-c"},
        {"h", "text/x-c"},
        {"cc", "text/x-c++"},
        {"hh", "text/x-c++"},
        {"cpp", "text/x-c++"},
        {"hpp", "text/x-c++"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
    };
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

// The checks go from cheap to costly: the path, the kind of file, its size, and then the read.
// Each failure names its step.
Result<json::Value> read_file_tool(const std::optional<std::string>& prompt) {
    const std::string path(prompt ? text::trim_white_space(*prompt) : std::string_view{});
    if (path.empty()) return fail("file.read requires explicit `path` in arguments (CLI has no file picker)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", path, errno_text(errno)));
    // stat follows symbolic links, so a link to a regular file passes. Directories, pipes and
    // devices stop here; reading a pipe could wait without end.
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before loading, so a huge file does not fill memory. A file of exactly the limit is
    // accepted.
    if (size > kFileReadLimit)
        return fail(fmt::format("file too large: {} bytes (limit {} bytes)", size, kFileReadLimit));
    auto bytes = io::read_file(path);
    if (!bytes) return fail(fmt::format("read {}: {}", path, bytes.error().root()));

    // "/tmp/a.txt" gives "a.txt", and a path without a slash is its own name.
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = path;

    json::Value v = json::Value::object();
    v["fileName"] = name;
    v["mimeType"] = std::string(mime_type_of(path));
    v["sizeBytes"] = size;
    // Both sizes are those of the file on disk, also when the text below is cut, so the receiver
    // can tell how much is left out.
    v["originalLength"] = size;
    // The whole content decides, before any cut: one invalid byte sequence makes it base64. Text
    // is shortened to kFileTextLimit, while base64 data is sent whole, bounded by the size check
    // above alone.
    if (text::is_valid_utf8(*bytes)) {
        std::string_view cut = text::truncate_utf8(*bytes, kFileTextLimit);
        v["encoding"] = "utf-8";
        v["truncated"] = cut.size() < bytes->size();
        v["data"] = std::string(cut);
    } else {
        v["encoding"] = "base64";
        v["truncated"] = false;
        v["data"] = host_base64(*bytes);
    }
    return v;
}

// No value gives 8000 ms, 0 gives 1, 500 stays 500 and 90000 becomes 60000.
std::chrono::milliseconds geolocation_timeout(std::optional<std::uint64_t> timeout_ms) {
    // 0 would switch the HTTP client's bound off, and a huge value would overflow the clock.
    if (!timeout_ms) return kDefaultLookupTimeout;
    if (*timeout_ms == 0) return std::chrono::milliseconds(1);
    // Compared while still unsigned, so the cast below sees at most 60000 and cannot turn
    // negative.
    if (*timeout_ms > static_cast<std::uint64_t>(kLongestLookupTimeout.count())) return kLongestLookupTimeout;
    return std::chrono::milliseconds(static_cast<std::int64_t>(*timeout_ms));
}

// The source name and the time are passed in, so the result depends on the arguments alone. Both
// coordinates are required; the other fields may be null.
Result<json::Value> location_from_reply(std::string_view body, std::string_view source, std::int64_t now_ms) {
    auto reply = json::parse_value(body);
    if (!reply) return fail("ipapi decode: " + reply.error().message());
    const json::Value& r = *reply;
    // Whole numbers are accepted and turned into doubles; a number written as a string counts as
    // missing.
    auto number = [&](const char* key) -> std::optional<double> {
        if (!r.is_object() || !r.contains(key) || !r[key].is_number()) return std::nullopt;
        return r[key].get<double>();
    };
    auto latitude = number("latitude");
    auto longitude = number("longitude");
    if (!latitude || !longitude) return fail("ipapi returned no coordinates");
    json::Value v = json::Value::object();
    // The accuracy is a fixed figure, not something taken from the reply.
    v["coords"] = json::Value{{"latitude", *latitude}, {"longitude", *longitude}, {"accuracy", 50000.0}};
    v["city"] = text_or_null(r, "city");
    v["region"] = text_or_null(r, "region");
    v["country"] = text_or_null(r, "country_name");
    v["countryCode"] = text_or_null(r, "country_code");
    v["ip"] = text_or_null(r, "ip");
    v["source"] = std::string(source);
    v["timestamp"] = now_ms;
    return v;
}

// The host is taken by value because the coroutine still needs it after the wait, for the source
// name.
asio::awaitable<Result<json::Value>> locate_by_ip(std::string host, std::optional<std::uint64_t> timeout_ms) {
    auto ex = co_await asio::this_coro::executor;
    net::ClientOptions options;
    options.request_timeout = geolocation_timeout(timeout_ms);
    // Both bounds come from the same clamped value, so a request for 0 ms switches off neither.
    options.connect_timeout = options.request_timeout;
    net::HttpClient client = net::HttpClient::create(ex, options);
    if (!client) co_return fail("http client build: no HTTP client");
    net::HttpRequest request;
    request.url = "https://" + host + "/json/";
    request.headers.push_back({"Accept", "application/json"});
    auto sending = client.send(std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return fail("ipapi request: " + reply.error().chain_text());
    // Checked before parsing, so an error page is reported by its status and not as a decoding
    // problem.
    if (reply->status < 200 || reply->status > 299) co_return fail("ipapi status: " + text::status_text(reply->status));
    // The system clock is used because the timestamp is a date in milliseconds since the epoch,
    // which a steady clock can't give.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    co_return location_from_reply(reply->body, host_without_port(host), now.count());
}

// The user's configuration wins over the build defaults. A missing or unreadable file, broken TOML
// and an empty host all fall through to the defaults; if those name no host either, the result is
// empty.
std::string geolocation_host() {
    if (auto path = config::config_path()) {
        std::error_code ec;
        if (fs::is_regular_file(*path, ec)) {
            if (auto text = io::read_file(*path)) {
                if (auto host = geolocation_host_in(*text)) return *host;
            }
        }
    }
    return geolocation_host_in(config::build_defaults_text()).value_or("");
}

}  // namespace tavik::chat_client
