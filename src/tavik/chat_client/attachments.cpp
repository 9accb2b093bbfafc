/*
 * Uploads files by path through the daemon and keeps the resulting attachments in a queue that the
 * caller owns. A user's argument is split into paths, each path is made absolute and posted, and
 * the reply is turned into an attachment or an error text. Listing and detaching work on the same
 * queue and count from 1, so a number shown by one is what the other expects. The coroutines hold
 * the queue by reference, so it must outlive them.
 */
#include "tavik/chat_client/attachments.hpp"

#include <chrono>
#include <filesystem>

#include "tavik/daemon_client/client.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/numbers.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

// Applies to each file separately, since every path is its own request.
constexpr std::chrono::seconds kUploadTimeout{600};

// None for a non-object, a missing key or a value that is not a string, so callers can chain
// fallbacks without checking types first.
std::optional<std::string> upload_text_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Empty when the directory cannot be read, which upload_path_text takes as a sign to leave a
// relative path as it is.
std::string working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

// Succeeds only on a 2xx status together with a boolean `success` of true, so a 200 carrying
// `success: false` is still a failure. The error text is `message`, then `error`, then a fixed
// phrase. `path` serves only as a fallback for the name.
Result<Attachment> attachment_from_reply(int status, const json::Value& body, std::string_view path) {
    const bool success = body.is_object() && body.contains("success") && body["success"].is_boolean() &&
                         body["success"].get<bool>();
    if (status < 200 || status > 299 || !success) {
        auto text = upload_text_member(body, "message");
        if (!text) text = upload_text_member(body, "error");
        return fail(text.value_or("upload failed"));
    }
    // Both arms of the conditional are const lvalues, so `f` refers to the JSON without copying
    // it; kNone is static to give the second arm something to refer to.
    static const json::Value kNone;
    const json::Value& f = body.contains("file") ? body["file"] : kNone;
    // The id is the one member that cannot be done without; name and size have fallbacks below.
    auto id = json::integer_member(f, "userFileId");
    if (!id) return fail("missing userFileId in upload response");
    Attachment a;
    a.user_file_id = *id;
    if (auto name = upload_text_member(f, "fileName")) {
        a.name = std::move(*name);
    } else {
        // For example, "docs/a.txt" gives "a.txt", while "docs/" has no last component and becomes
        // "upload.bin", as does a name that is not valid UTF-8.
        std::string last = std::filesystem::path(std::string(path)).filename().string();
        a.name = !last.empty() && text::is_valid_utf8(last) ? last : "upload.bin";
    }
    // A size that is missing or not an unsigned integer leaves the attachment's default in place.
    if (f.is_object() && f.contains("size") && f["size"].is_number_unsigned()) a.size = f["size"].get<std::uint64_t>();
    return a;
}

// Joins without normalising: "a.txt" in "/home/u" gives "/home/u/a.txt", "../a.txt" gives
// "/home/u/../a.txt", and a `cwd` of "/" does not get a second slash.
std::string upload_path_text(std::string_view path, std::string_view cwd) {
    std::string text = text::decode_utf8_lossy(path);
    if (text.starts_with('/') || cwd.empty()) return text;
    std::string joined = text::decode_utf8_lossy(cwd);
    if (!joined.ends_with('/')) joined += '/';
    return joined + text;
}

// Resolves the path against this process's directory before sending, since the receiving side need
// not share it. `path` is taken by value because it is read again after the wait.
asio::awaitable<Result<Attachment>> upload_file_by_path(std::uint16_t port, std::string path) {
    json::Value body = json::Value::object();
    body["path"] = upload_path_text(path, working_directory());
    // Named before the co_await, as in TaskHandle::wait, rather than left as a temporary inside
    // it.
    auto posting = daemon_client::post_json(port, "/api/files/upload-by-path", body,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout));
    CO_TRY_LET(auto reply, co_await std::move(posting));
    co_return attachment_from_reply(reply.status, reply.json_or_null(), path);
}

// Uploads one file at a time, so the queue keeps the order of `paths`. A failed file is reported
// and skipped, and the ones after it are still tried.
asio::awaitable<void> upload_attachment(std::uint16_t port, std::vector<std::string> paths,
                                        std::vector<Attachment>& queue) {
    for (auto& path : paths) {
        auto uploading = upload_file_by_path(port, std::move(path));
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) {
            // A line that cannot be written leaves nothing better to do than to go on uploading.
            (void)term::write_err(i18n::localize("cli.chat.interactive.attach_upload_failed",
                                                 {{"error", text::terminal_safe(uploaded.error().message())}}) +
                                  "\n");
            continue;
        }
        (void)term::write_out(
            i18n::localize("cli.chat.interactive.attachment_added", {{"idx", std::to_string(queue.size() + 1)},
                                                                     {"name", text::terminal_safe(uploaded->name)},
                                                                     {"size", std::to_string(uploaded->size)},
                                                                     {"id", std::to_string(uploaded->user_file_id)}}) +
            "\n");
        // Comes after the message, which still needs the name and counts this file as size() + 1:
        // with two queued, it is announced as 3.
        queue.push_back(std::move(*uploaded));
    }
}

namespace {

void say_attach(term::Sink& out, const std::string& line) {
    (void)out.write(line + "\n");  // a closed standard output leaves the command nothing to do
}

std::string shown_name(const term::Sink& out, const std::string& name) { return term::shown(out, name); }

}  // namespace

void list_attachments(const std::vector<Attachment>& queue, term::Sink& out) {
    if (queue.empty()) {
        say_attach(out, i18n::localize("cli.chat.interactive.attachment_empty"));
        return;
    }
    say_attach(out, i18n::localize("cli.chat.interactive.attachment_listed_header",
                                   {{"count", std::to_string(queue.size())}}));
    for (std::size_t i = 0; i < queue.size(); ++i)
        say_attach(out, i18n::localize("cli.chat.interactive.attachment_listed_item",
                                       {{"idx", std::to_string(i + 1)},
                                        {"name", shown_name(out, queue[i].name)},
                                        {"size", std::to_string(queue[i].size)},
                                        {"id", std::to_string(queue[i].user_file_id)}}));
}

asio::awaitable<void> handle_userfile_command(std::string argument, std::vector<Attachment>& queue,
                                              std::uint16_t port) {
    term::StreamSink out(term::Stream::Out);
    if (argument.empty()) {
        list_attachments(queue, out);
        co_return;
    }
    // The word is matched before paths are, so a file called clear has to be given as "./clear".
    if (argument == "clear") {
        queue.clear();
        say_attach(out, i18n::localize("cli.chat.interactive.attachment_removed_all"));
        co_return;
    }
    std::vector<std::string> paths;
    // Each word is a path of its own, so "a.txt b.txt" uploads two files. The views into
    // `argument` are copied because the upload takes owned strings.
    for (std::string_view w : text::split_white_space(argument)) paths.emplace_back(w);
    co_await upload_attachment(port, std::move(paths), queue);
}

// Changes only the local queue; no request goes to the daemon.
void detach_attachments(std::string_view argument, std::vector<Attachment>& queue, term::Sink& out) {
    if (argument == "all") {
        queue.clear();
        say_attach(out, i18n::localize("cli.chat.interactive.attachment_removed_all"));
        return;
    }
    if (argument.empty()) {
        say_attach(out, i18n::localize("cli.chat.interactive.detach_index_required"));
        return;
    }
    auto k = text::parse_unsigned(argument);
    // Zero has to be refused here, as `*k - 1` would wrap around below. With an empty queue every
    // number is out of range.
    if (!k || *k < 1 || *k > queue.size()) {
        say_attach(out, i18n::localize("cli.chat.interactive.detach_index_invalid",
                                       {{"value", std::string(argument)}, {"total", std::to_string(queue.size())}}));
        return;
    }
    // Moved out before the erase because the message needs the name. Later entries shift down:
    // after detaching 1 of 3, the old 2 is listed as 1.
    Attachment removed = std::move(queue[*k - 1]);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(*k - 1));
    say_attach(out,
               i18n::localize("cli.chat.interactive.attachment_removed", {{"name", shown_name(out, removed.name)}}));
}

}  // namespace tavik::chat_client
