/*
 * Writes a script into a fresh private folder under the system's temporary directory and hands
 * back one object that owns both. create_temp_script only words the two error contexts and passes
 * on to write_temp_script, which does the work. Creation and the sweep build folder names with the
 * same dir_prefix, so a script written for a purpose missing from kPurposes would be left out of
 * the sweep.
 */
#include "tavik/pyapp/temp_script.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavik/io/file.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;

namespace {

// Every purpose the daemon writes scripts for: the sweep takes these folders and no others.
constexpr std::array<std::string_view, 5> kPurposes = {"introspect", "driver", "estimate", "preview", "apps-save"};

std::string dir_prefix(std::string_view purpose) { return fmt::format("tavik-{}-", purpose); }

}  // namespace

Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context) {
    auto under = [](Error e, std::string_view context) {
        return std::unexpected(context.empty() ? std::move(e) : std::move(e).context(std::string(context)));
    };
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return under(Error::from_error_code(ec), create_context);
    auto dir = io::HeldDir::create(tmp, dir_prefix(purpose));  // 0700, held until the script goes
    if (!dir) return under(std::move(dir).error(), create_context);
    std::string file = (dir->path() / fmt::format("{}-XXXXXX.py", purpose)).string();
    // The 3 is the length of ".py": the six X before it are replaced in place, so `file` holds the
    // real name afterwards.
    int fd = ::mkostemps(file.data(), 3, O_CLOEXEC);  // mode 0600
    if (fd < 0) return under(Error::from_errno(errno), create_context);
    ScriptFile script{std::move(*dir), fs::path(file)};
    // The result is kept until the descriptor is closed, so a failed write does not leak it.
    Result<void> written = io::write_all(fd, text);
    ::close(fd);
    if (!written) return under(std::move(written).error(), write_context);
    return script;  // dropped on an error above, which removes the folder
}

Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text) {
    return write_temp_script(purpose, text, fmt::format("create {} tempfile", name), fmt::format("write {}", name));
}

std::size_t sweep_stale_temp_scripts(const fs::path& tmp) {
    std::vector<std::string> prefixes;
    for (std::string_view purpose : kPurposes) prefixes.push_back(dir_prefix(purpose));
    return io::remove_unheld_dirs(tmp, prefixes);
}

}  // namespace tavik::pyapp
