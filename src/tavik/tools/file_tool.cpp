/*
 * Reads, writes, lists and searches files for a tool call. execute takes the action and path from
 * the arguments and hands the work to run_file_action on the blocking pool, which picks the branch
 * and calls the POSIX or std::filesystem helpers. Failures of those helpers travel up as errors,
 * while a finished action, and also an unknown one, comes back as a JSON object.
 */
#include "tavik/tools/file_tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tavik/async/blocking.hpp"
#include "tavik/io/file.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/utf8.hpp"
#include "tavik/tools/builtin.hpp"

namespace tavik::tools {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

registry::ToolDefinition file_tool_definition() {
    json::Value action = detail::typed_property("string", "Action to perform");
    // These names must match the branches of run_file_action; one without a branch would end in
    // the unknown-action result.
    action["enum"] = {"read", "write", "list", "search"};
    json::Value props = json::Value::object();
    props["action"] = std::move(action);
    props["path"] = detail::typed_property("string", "File or directory path");
    props["content"] = detail::typed_property("string", "File content (for write action)");
    props["pattern"] = detail::typed_property("string", "Search pattern (for search action)");
    return {"file_tool", "File operations: read, write, list, search",
            detail::object_schema(std::move(props), {"action", "path"})};
}

Result<std::string> read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;  // EISDIR for a directory
            ::close(fd);
            return fail_errno(err);
        }
        if (n == 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked only once the file is complete, since a character may lie across two reads. Invalid
    // text is refused, not repaired, so returned content equals the bytes read.
    if (!text::is_valid_utf8(all)) return fail("stream did not contain valid UTF-8");
    return all;
}

Result<void> write_whole_file(const std::string& path, const std::string& content) {
    // Existing content is dropped as soon as the open succeeds. The mode applies only to a file
    // created here, and the umask reduces it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno(errno);
    if (auto written = io::write_all(fd, content); !written) {
        ::close(fd);
        return written;
    }
    // Some file systems report a failed write only at close, so its result counts. EINTR passes as
    // success: on Linux the descriptor is already released, and a second close could hit one that
    // another thread has just opened.
    if (::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
}

struct DirEntry {
    std::string name;  // lossily decoded
    // Where decoding put in replacement characters, this path need not open the entry again.
    std::string path;  // the directory as passed, joined with the raw name, lossily decoded
    bool is_dir = false;
};

// One level, in the order the OS yields the entries; "." and ".." never appear.
Result<std::vector<DirEntry>> read_dir(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    std::vector<DirEntry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(Error::from_error_code(ec));
        const fs::path joined = fs::path(path) / it->path().filename();
        std::error_code dir_ec;
        // A dangling link or a failed check does not stop the listing; the entry appears with
        // is_dir false.
        const bool is_dir = fs::is_directory(joined, dir_ec);  // follows links; false when it fails
        entries.push_back({text::decode_utf8_lossy(it->path().filename().native()),
                           text::decode_utf8_lossy(joined.native()), is_dir && !dir_ec});
    }
    // A failed increment makes the iterator equal to end, so the loop stops and the error is seen
    // here. Without this check a partial listing would pass as complete.
    if (ec) return std::unexpected(Error::from_error_code(ec));
    return entries;
}

Result<json::Value> run_file_action(const std::string& action, const std::string& path, const json::Value& args) {
    json::Value result = json::Value::object();
    if (action == "read") {
        std::string content = TRY(read_whole_file(path));
        result["path"] = path;
        result["content"] = std::move(content);
        result["success"] = true;
    } else if (action == "write") {
        const std::string content = json::json_get_string(args, "content");
        TRY(write_whole_file(path, content));
        result["path"] = path;
        result["bytes_written"] = content.size();
        result["success"] = true;
    } else if (action == "list") {
        auto entries = TRY(read_dir(path));
        json::Value list = json::Value::array();
        for (auto& e : entries) {
            json::Value item = json::Value::object();
            item["name"] = std::move(e.name);
            item["is_dir"] = e.is_dir;
            item["path"] = std::move(e.path);
            list.push_back(std::move(item));
        }
        result["path"] = path;
        // Counted before the next line moves the list away.
        result["count"] = list.size();
        result["entries"] = std::move(list);
        result["success"] = true;
    } else if (action == "search") {
        const std::string pattern = json::json_get_string(args, "pattern");
        json::Value found = json::Value::array();
        std::error_code ec;
        // A path that is missing or not a directory gives a successful search with count 0,
        // whereas list would fail.
        if (fs::is_directory(fs::path(path), ec) && !ec) {
            auto entries = TRY(read_dir(path));
            // The test is a case-sensitive substring search on the decoded name: "util" finds
            // "string_util.cpp", and an empty pattern finds every entry.
            for (auto& e : entries)
                if (e.name.find(pattern) != std::string::npos) found.push_back(std::move(e.path));
        }
        result["path"] = path;
        result["pattern"] = pattern;
        result["count"] = found.size();
        result["results"] = std::move(found);
        result["success"] = true;
    } else {
        // The object built here has an "error" key and no "success", yet it returns as a value, so
        // a caller must look inside it.
        TLOG_WARN(kLogTarget, "unknown action", {"tool", "file_tool"}, {"action", action});
        result["error"] = "Unknown action: " + action;
    }
    return result;
}

}  // namespace

FileTool::FileTool() : definition_(file_tool_definition()) {}

asio::awaitable<Result<json::Value>> FileTool::execute(json::Value arguments) const {
    std::string action = json::json_get_string(arguments, "action");
    std::string path = json::json_get_string(arguments, "path");
    TLOG_DEBUG(kLogTarget, "file tool invoked", {"tool", "file_tool"}, {"action", action}, {"path", path});
    // The lambda owns all it uses, since it runs on another thread. action and path are copied
    // because the log below needs them; arguments is moved and must not be read afterwards.
    auto work = async::run_blocking<Result<json::Value>>(
        [action, path, args = std::move(arguments)] { return run_file_action(action, path, args); });
    CO_TRY_LET(json::Value result, co_await std::move(work));
    // Serialising and redacting go over the whole result, so they are done only for debug logging.
    // result_size is the length before redaction, and the caller gets the result unredacted.
    if (log::enabled(log::Level::Debug, kLogTarget)) {
        const std::string text = json::write_compact(result);
        TLOG_DEBUG(kLogTarget, "file tool completed", {"tool", "file_tool"}, {"action", action},
                   {"result_size", text.size()}, {"result", redact::redact_text(text)});
    }
    co_return result;
}

}  // namespace tavik::tools
