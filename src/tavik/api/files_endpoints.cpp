/*
 * Both upload routes turn their input into metadata and a byte source, pass these to
 * files::upload_via_lorva with the signed-in client and token, and render the result through
 * upload_reply. The form route collects its parts in memory; the path route checks the file with
 * stat first, then has it described through run_blocking. check_auth_token serves both, and the
 * reply it builds on failure goes out unchanged. Bad input is refused before an object-store
 * client is built, while a failed description or upload is logged and answered with 502.
 */
#include "tavik/api/files_endpoints.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/async/blocking.hpp"
#include "tavik/files/file_source.hpp"
#include "tavik/files/metadata.hpp"
#include "tavik/files/upload.hpp"
#include "tavik/http/multipart.hpp"
#include "tavik/log/log.hpp"
#include "tavik/lorva/body_text.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFilesTarget = "tavik::http::files";
// After a form crossed the body limit, this much more is read and dropped so that the client,
// still sending, reads the reply instead of a reset connection.
constexpr std::size_t kDrainAfterLimit = 64 * 1024 * 1024;

// What an upload needs from the session. The token is stored apart from the client because
// upload_via_lorva takes both.
struct SignedIn {
    lorva::LorvaClient client;
    std::string token;
};

// Yields the session or a finished reply that the caller must return as it is: 500 when the
// keyring cannot be read or the client cannot be built, the not-logged-in reply when there is no
// token.
asio::awaitable<std::expected<SignedIn, http::Response>> check_auth_token(const StateRef& state) {
    const auto store = secret::SecretStore::open();
    std::string key = "auth_token";
    auto token = co_await store.async_retrieve(key);
    if (!token)
        co_return std::unexpected(json_reply(500, fail_json_owned("read keyring failed: " + token.error().message())));
    // A successful read can still hold no token, and a stored empty string counts the same as
    // none.
    if (!*token || (*token)->empty()) co_return std::unexpected(not_logged_in_reply());
    const config::LorvaConfig cfg = state->config().lorva;
    const auto ex = co_await asio::this_coro::executor;
    auto client = lorva::LorvaClient::build(ex, cfg);
    if (!client)
        co_return std::unexpected(
            json_reply(500, fail_json_owned("init lorva client failed: " + client.error().message())));
    co_return SignedIn{std::move(*client), std::move(**token)};
}

// One object-store client per upload: a slow store holds up nobody else.
net::HttpClient build_oss_http_client(const asio::any_io_executor& ex) {
    // A request must finish within 600 s, so one that carries 600 MB needs about 1 MB/s.
    return net::HttpClient::create(ex, {.connect_timeout = 15s, .request_timeout = 600s});
}

// For successful uploads only: "success" is fixed to true here, and failures are rendered with
// fail_json instead.
http::Response upload_reply(const files::UploadedFile& f) {
    json::Value file = json::Value::object();
    file["userFileId"] = f.user_file_id;
    file["fileName"] = f.file_name;
    file["size"] = f.size;
    file["mimeType"] = f.mime_type;
    file["md5"] = f.md5;
    file["sha256"] = f.sha256;
    file["instantHit"] = f.instant_hit;
    json::Value body = json::Value::object();
    body["success"] = true;
    body["file"] = std::move(file);
    return json_reply(200, body);
}

// Wall-clock time in milliseconds since the Unix epoch. It can jump when the system clock is set,
// so it suits timestamps and not durations.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Ends a form that could not be read, whatever the cause: the rest of the body is drained first
// and the 400 is returned after that. The text is taken by value so that it stays alive across the
// wait.
asio::awaitable<http::Response> form_failure(http::MultipartReader& form, std::string text) {
    (void)co_await form.drain(kDrainAfterLimit);  // whether it ended makes no difference to the reply
    co_return json_reply(400, fail_json_owned(std::move(text)));
}

}  // namespace

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> files_upload(StateRef state, http::Request& req) {
    // The cheap checks come first: without a boundary or a session the route answers before it
    // reads a byte of the form.
    auto boundary = http::multipart_boundary(req.header("content-type"));
    if (!boundary) co_return reject_multipart_boundary();
    auto signed_in = co_await check_auth_token(state);
    if (!signed_in) co_return std::move(signed_in.error());

    http::MultipartReader form(req.body_source, *boundary, kBodyLimit);
    struct FilePart {
        std::optional<std::string> name;
        std::optional<std::string> content_type;
        std::string content;
    };
    // Stays empty until a "file" part is seen. A part with no bytes still fills it, so an empty
    // file passes the check after the loop. If a name is repeated, the later part replaces the
    // earlier one.
    std::optional<FilePart> file;
    std::optional<std::int64_t> folder_id;
    for (;;) {
        auto part = co_await form.next_part();
        if (!part) co_return co_await form_failure(form, "multipart: " + part.error().message());
        // The end of the form is a successful result without a part, distinct from the error
        // handled above.
        if (!*part) break;
        http::FormPart& head = **part;
        if (head.name == "file") {
            auto content = co_await form.read_content();
            if (!content) co_return co_await form_failure(form, "read field bytes: " + content.error().message());
            file = FilePart{std::move(head.filename), std::move(head.content_type), std::move(*content)};
        } else if (head.name == "folderId") {
            auto content = co_await form.read_content();
            if (!content) continue;  // skipped; a broken form fails at the next part
            std::optional<std::string_view> ct;
            if (head.content_type) ct = *head.content_type;
            // Text that is no number gives no folder and no error: " 42 " selects folder 42, while
            // "abc" uploads without a folder and also clears a number set by an earlier "folderId"
            // part.
            folder_id = parse_folder_id(decode_form_text(*content, ct));
        }
        // Any other part is skipped by the next next_part().
    }
    // Checked only after the whole form is read, since the parts may come in either order.
    if (!file) co_return json_reply(400, fail_json("missing 'file' field"));

    const auto ex = co_await asio::this_coro::executor;
    auto oss_http = build_oss_http_client(ex);
    const std::int64_t now = now_ms();
    std::optional<std::string_view> declared;
    if (file->content_type) declared = *file->content_type;
    // The code takes no file time from the form, so one clock reading fills the three time
    // arguments. This must run before the content is moved into the source below, or it would
    // describe an empty string.
    files::UploadMetadata meta = files::describe_upload(file->name.value_or("upload.bin"), file->content, declared, now,
                                                        now, now);
    auto source = net::memory_upload(std::move(file->content));
    auto uploaded = co_await files::upload_via_lorva(signed_in->client, oss_http, signed_in->token, true, folder_id,
                                                     std::move(meta), std::move(source));
    if (!uploaded) {
        TLOG_WARN(kFilesTarget, "files upload failed", {"error", uploaded.error().message()});
        co_return json_reply(502, fail_json(uploaded.error().message()));
    }
    co_return upload_reply(*uploaded);
}
#pragma GCC diagnostic pop

// The path is checked before the session, so a bad path is answered with 400 even when nobody is
// signed in.
asio::awaitable<http::Response> files_upload_by_path(StateRef state, http::Request&, UploadByPathRequest body) {
    const std::string path(text::trim_white_space(body.path));
    if (path.empty()) co_return json_reply(400, fail_json("missing 'path'"));
    // Symbolic links count by their target; FIFOs and devices are no files to upload. A NUL
    // ends the name the system sees, so a path holding one names no file at all.
    // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1).
    auto stat_op = async::run_blocking<bool>([path] {
        // Runs through run_blocking because stat can wait on a slow disk or network mount. The
        // lambda holds its own copy of the path.
        struct stat st {};
        return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    });
    const bool regular = co_await std::move(stat_op);
    // A missing file, a directory and a path that may not be searched all end here with the same
    // reply.
    if (!regular) co_return json_reply(400, fail_json_owned("not a regular file: " + path));

    auto signed_in = co_await check_auth_token(state);
    if (!signed_in) co_return std::move(signed_in.error());
    const auto ex = co_await asio::this_coro::executor;
    auto oss_http = build_oss_http_client(ex);

    // Shared by the describe and upload steps, so both failures give the same warning and a 502.
    // It refers to the local path and must not outlive this coroutine.
    const auto failed = [&path](const Error& e) {
        TLOG_WARN(kFilesTarget, "files upload-by-path failed", {"error", e.message()}, {"path", path});
        return json_reply(502, fail_json(e.message()));
    };
    const auto workers = async::blocking_executor(ex);
    auto describe_op = async::run_blocking<Result<files::DescribedFile>>(
        [path, workers] { return files::describe_upload_file(path, workers); });
    auto described = co_await std::move(describe_op);
    if (!described) co_return failed(described.error());
    auto uploaded = co_await files::upload_via_lorva(signed_in->client, oss_http, signed_in->token, true,
                                                     body.folder_id, std::move(described->metadata),
                                                     std::move(described->source));
    if (!uploaded) co_return failed(uploaded.error());
    co_return upload_reply(*uploaded);
}

// from_chars takes a minus but no plus, so a leading plus is removed here. The digit check after
// it refuses "+-5", which would otherwise parse as -5. The whole text must be used up: "4 2" stops
// at the space and gives nothing, as does a value outside 64 bits.
std::optional<std::int64_t> parse_folder_id(std::string_view text) {
    std::string_view t = text::trim_white_space(text);
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// A mark is cut off before decoding and its charset replaces the declared one: FF FE 34 00 32 00
// loses two bytes and is read as UTF-16LE, giving "42". Without a mark the declared type, or its
// absence, is passed on.
std::string decode_form_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return lorva::decode_body_text(bytes.substr(2), "text/plain; charset=UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return lorva::decode_body_text(bytes.substr(2), "text/plain; charset=UTF-16BE");
    return lorva::decode_body_text(bytes, content_type);
}

}  // namespace tavik::api
