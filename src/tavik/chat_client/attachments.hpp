#pragma once
// Local files sent with a turn: the daemon uploads the file found at a path
// (POST /api/files/upload-by-path) and hands back its user file id; the command line never reads
// the file itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

struct Attachment {
    std::string name;  // the reply's fileName, else the path's last component, else "upload.bin"
    std::int64_t user_file_id = 0;
    std::uint64_t size = 0;
};

// The attachment of a successful upload reply, or the reply's failure text.
Result<Attachment> attachment_from_reply(int status, const json::Value& body, std::string_view path);

// The path the daemon is asked to upload. The daemon runs in the working directory of whichever
// client started it, so a relative path is joined to this process's working directory, lexically
// (no "~", no link resolution); an absolute path goes as typed.
std::string upload_path_text(std::string_view path, std::string_view cwd);

// One upload through the daemon; the whole exchange is bounded by 600 s.
boost::asio::awaitable<Result<Attachment>> upload_file_by_path(std::uint16_t port, std::string path);

// Uploads each path in turn and appends what uploaded to `queue`, with a line for each success
// (standard output) and each failure (standard error); a failure does not stop the others.
boost::asio::awaitable<void> upload_attachment(std::uint16_t port, std::vector<std::string> paths,
                                               std::vector<Attachment>& queue);

// `/userfile` and `/attach` on the trimmed argument: "" lists the queue, "clear" empties it, and
// anything else is a list of paths (split at white space, no quoting) uploaded in turn.
boost::asio::awaitable<void> handle_userfile_command(std::string argument, std::vector<Attachment>& queue,
                                                     std::uint16_t port);
// The queue's listing, or the note that it is empty.
void list_attachments(const std::vector<Attachment>& queue, term::Sink& out);
// `/detach`: "all", or a 1-based position (digits, an optional "+").
void detach_attachments(std::string_view argument, std::vector<Attachment>& queue, term::Sink& out);

}  // namespace tavik::chat_client
