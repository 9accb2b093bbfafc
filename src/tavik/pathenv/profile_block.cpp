#include "tavik/pathenv/profile_block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tavik/config/paths.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"

namespace tavik::pathenv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExportPrefix = R"(export PATH="${PATH:+$PATH:}")";

struct BlockSpan {
    std::size_t begin = 0;  // offset of the begin marker
    std::size_t end = 0;    // offset just past the end marker's line end (or the content's end)
    std::string value;
};

// The text of a shell word made only of single-quoted pieces and \' (the form block_lines
// writes); nullopt for anything else.
std::optional<std::string> unquote_word(std::string_view word) {
    if (word.empty()) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\'') {
            std::size_t close = word.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (word.substr(i, 2) == "\\'") {
            out += '\'';
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string quote_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += R"('\'')";
        else
            out += c;
    }
    out += '\'';
    return out;
}

Error unreadable_block(const fs::path& file) {
    return Error("unexpected Path value type: unreadable tavik block in " + file.string());
}

Result<std::optional<BlockSpan>> locate_block(std::string_view content, const fs::path& file) {
    std::optional<BlockSpan> found;
    // 0: before the block, 1: expecting the export line, 2: expecting the end marker, 3: after it.
    int state = 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
        std::string_view line = content.substr(pos, (nl == std::string_view::npos ? content.size() : nl) - pos);
        bool marker = line == kBlockBegin || line == kBlockEnd;
        switch (state) {
        case 0:
        case 3:
            if (line == kBlockBegin && state == 0) {
                found = BlockSpan{pos, 0, {}};
                state = 1;
            } else if (marker) {
                // A second block or an end marker of its own: not something we wrote.
                return std::unexpected(unreadable_block(file));
            }
            break;
        case 1: {
            if (!line.starts_with(kExportPrefix)) return std::unexpected(unreadable_block(file));
            auto value = unquote_word(line.substr(kExportPrefix.size()));
            if (!value) return std::unexpected(unreadable_block(file));
            found->value = std::move(*value);
            state = 2;
            break;
        }
        case 2:
            if (line != kBlockEnd) return std::unexpected(unreadable_block(file));
            found->end = next;
            state = 3;
            break;
        }
        pos = next;
    }
    if (state == 1 || state == 2) return std::unexpected(unreadable_block(file));
    return found;
}

// Whether a failed system call was refused the file.
bool refused(const Error& system) {
    const int err = system.os_error();
    return err == EACCES || err == EPERM || err == EROFS;
}

// A system error of a write, in the words of the scope: writing the machine's file is what
// needs root, and the user should be told so.
Error write_failure(const Error& failed, PathScope scope) {
    const std::string& system = failed.message();
    if (scope == PathScope::System && refused(failed))
        return Error(i18n::localize("cli.config.path.system_requires_admin") + " (" + system + ")");
    return Error("write Path failed: " + system);
}

// The file a path finally names, following symbolic links (also dangling ones: the edit then
// creates the link's target).
Result<fs::path> resolve_links(fs::path file) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(file.c_str(), buf, sizeof buf - 1);
        if (n < 0) return fail_errno(errno);
        fs::path link(std::string(buf, static_cast<std::size_t>(n)));
        file = link.is_absolute() ? link : file.parent_path() / link;
    }
    return fail_errno(ELOOP);
}

// The file's bytes; nullopt when it does not exist. The errno of a failure is kept for the caller.
std::optional<std::string> read_bytes(const fs::path& file, int& err) {
    err = 0;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno == ENOENT ? 0 : errno;
        return std::nullopt;
    }
    std::string out;
    char buf[1 << 14];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Replaces `target` with `content` through a temporary file beside it, keeping the mode and
// owner of the file it replaces (a new one is 0644).
Result<void> replace_file(const fs::path& target, std::string_view content, const struct stat* old) {
    const mode_t mode = old ? (old->st_mode & 07777) : 0644;
    std::optional<io::FileOwner> owner;
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
        owner = io::FileOwner{old->st_uid, old->st_gid};
    return io::write_file_atomic(target, content, mode, io::Durability::Synced, owner);
}

}  // namespace

Result<fs::path> scope_file(PathScope scope) {
    if (scope == PathScope::System) return fs::path(kSystemProfile);
    fs::path home = TRY(config::home_dir());
    return home / ".profile";
}

Result<std::optional<std::string>> parse_block(std::string_view content, const fs::path& file) {
    auto span = TRY(locate_block(content, file));
    if (!span) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(span->value));
}

std::string block_lines(std::string_view value) {
    std::string out(kBlockBegin);
    out += '\n';
    out += kExportPrefix;
    out += quote_word(value);
    out += '\n';
    out += kBlockEnd;
    out += '\n';
    return out;
}

std::string with_block(std::string_view content, std::string_view value) {
    auto span = locate_block(content, {});
    std::string out;
    if (span && *span) {
        out.append(content.substr(0, (*span)->begin));
        if (!value.empty()) out += block_lines(value);
        out.append(content.substr((*span)->end));
        return out;
    }
    out.assign(content);
    if (value.empty()) return out;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += block_lines(value);
    return out;
}

Result<std::string> read_path_value_at(const fs::path& file) {
    int err = 0;
    auto content = read_bytes(file, err);
    if (err) return std::unexpected(Error("read Path failed: " + Error::from_errno(err).message()));
    if (!content) return std::string();
    auto value = TRY(parse_block(*content, file));
    return value.value_or(std::string());
}

Result<std::string> read_path_value(PathScope scope) {
    fs::path file = TRY(scope_file(scope));
    return read_path_value_at(file);
}

Result<void> write_path_value_at(std::string_view value, const fs::path& file, PathScope scope) {
    auto resolved = resolve_links(file);
    if (!resolved) return std::unexpected(Error("write Path failed: " + resolved.error().message()));
    const fs::path& target = *resolved;
    int err = 0;
    auto content = read_bytes(target, err);
    if (err) return std::unexpected(write_failure(Error::from_errno(err), scope));
    if (content) TRY(parse_block(*content, file));  // never rewrite a block we did not write

    if (value.empty() && scope == PathScope::System) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(write_failure(Error::from_errno(errno), scope));
        return {};
    }
    if (value.empty() && !content) return {};  // nothing to take out of a file that is not there
    struct stat st {};
    bool existed = content && ::stat(target.c_str(), &st) == 0;
    if (auto r = replace_file(target, with_block(content.value_or(std::string()), value), existed ? &st : nullptr); !r)
        return std::unexpected(write_failure(r.error(), scope));
    return {};
}

Result<void> write_path_value(std::string_view value, PathScope scope) {
    fs::path file = TRY(scope_file(scope));
    return write_path_value_at(value, file, scope);
}

}  // namespace tavik::pathenv
