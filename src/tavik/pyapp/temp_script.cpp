#include "tavik/pyapp/temp_script.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace tavik::pyapp {

namespace fs = std::filesystem;

ScriptFile& ScriptFile::operator=(ScriptFile&& o) noexcept {
    if (this != &o) {
        reset();
        path_ = std::move(o.path_);
        o.path_.clear();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void ScriptFile::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context) {
    auto under = [](Error e, std::string_view context) {
        return std::unexpected(context.empty() ? std::move(e) : std::move(e).context(std::string(context)));
    };
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return under(Error::from_error_code(ec), create_context);
    std::string tmpl = (dir / fmt::format("tavik-{}-XXXXXX.py", purpose)).string();
    int fd = ::mkstemps(tmpl.data(), 3);  // mode 0600
    if (fd < 0) return under(Error::from_errno(errno), create_context);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ScriptFile script(fs::path(tmpl), fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return under(Error::from_errno(errno), write_context);
        if (n == 0) return under(Error("failed to write whole buffer"), write_context);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return script;  // dropped on any error above, which removes the file
}

Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text) {
    return write_temp_script(purpose, text, fmt::format("create {} tempfile", name), fmt::format("write {}", name));
}

}  // namespace tavik::pyapp
