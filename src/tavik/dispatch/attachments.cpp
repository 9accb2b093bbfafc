/*
 * Turns local file paths into uploaded attachments by way of the daemon. upload_attachment takes
 * the paths one after another, upload_file_by_path posts each one, and attachment_from_reply makes
 * an Attachment or an error of the answer. A path that fails is reported and skipped, so it never
 * reaches the caller's queue and doesn't stop the paths after it.
 */
#include "tavik/dispatch/attachments.hpp"

#include <filesystem>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

Result<Attachment> attachment_from_reply(int status, const json::Value& body, std::string_view path) {
    // A 2xx status alone is not success: the body must also hold "success" as the boolean true, so
    // a 200 without it fails too.
    const json::Value* success = find_member(body, "success");
    if (status < 200 || status > 299 || !success || !success->is_boolean() || !success->get<bool>()) {
        auto text = string_member(body, "message");
        if (!text) text = string_member(body, "error");
        return fail(text.value_or("upload failed"));
    }
    // Stands in for a missing "file", so that case ends in the userFileId error below instead of a
    // null dereference.
    static const json::Value kNone;
    const json::Value* file = find_member(body, "file");
    const json::Value& f = file ? *file : kNone;
    auto id = json::integer_member(f, "userFileId");
    if (!id) return fail("missing userFileId in upload response");
    Attachment a;
    a.user_file_id = *id;
    if (auto name = string_member(f, "fileName")) {
        a.name = std::move(*name);
    } else {
        // "/tmp/a.txt" gives "a.txt"; a path that ends in a slash has an empty last part and gives
        // "upload.bin".
        std::string last = std::filesystem::path(std::string(path)).filename().string();
        a.name = !last.empty() && text::is_valid_utf8(last) ? last : "upload.bin";
    }
    if (const json::Value* size = find_member(f, "size"); size && size->is_number_unsigned())
        a.size = size->get<std::uint64_t>();
    return a;
}

asio::awaitable<Result<Attachment>> upload_file_by_path(std::uint16_t port, std::string path) {
    json::Value body = json::Value::object();
    body["path"] = text::decode_utf8_lossy(path);
    CO_TRY_LET(auto reply, co_await daemon_client::post_json(port, "/api/files/upload-by-path", body));
    co_return attachment_from_reply(reply.status, reply.json_or_null(), path);
}

asio::awaitable<void> upload_attachment(std::uint16_t port, std::vector<std::string> paths,
                                        std::vector<Attachment>& queue) {
    // `queue` is used again after each suspension, so the caller must keep it alive until this
    // coroutine ends.
    for (auto& path : paths) {
        auto uploaded = co_await upload_file_by_path(port, std::move(path));
        if (!uploaded) {
            print_error_line(i18n::localize("cli.chat.interactive.attach_upload_failed",
                                            {{"error", text::terminal_safe(uploaded.error().message())}}));
            continue;
        }
        // Printed before the push, while `uploaded` still holds its name: with two entries queued,
        // the new one is shown as 3.
        print_line(i18n::localize("cli.chat.interactive.attachment_added",
                                  {{"idx", std::to_string(queue.size() + 1)},
                                   {"name", text::terminal_safe(uploaded->name)},
                                   {"size", std::to_string(uploaded->size)},
                                   {"id", std::to_string(uploaded->user_file_id)}}));
        queue.push_back(std::move(*uploaded));
    }
}

}  // namespace tavik::dispatch
