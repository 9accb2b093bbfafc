#pragma once
// The temporary Python files we hand to an interpreter: `<tmp>/tavik-<purpose>-XXXXXX/` (a folder
// of its own, mode 0700) holding `<purpose>-XXXXXX.py` (0600); both go when their owner lets go.
// Nobody else can put a module beside the script, and what the interpreter writes there (a
// `py_compile` cache) goes with the folder.
//
//     CO_TRY_LET(ScriptFile file, create_temp_script("driver", "driver.py", text));  // blocking
//     spawn(python, {"-P", "-B", file.path(), ...});

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "tavik/error.hpp"

namespace tavik::pyapp {

// Owns one temporary script: its folder, the file and the file's descriptor, which holds a shared
// lock on the file while the object lives: that is how a sweep tells a script in use from a
// leftover.
class ScriptFile {
public:
    ScriptFile() = default;
    ScriptFile(std::filesystem::path dir, std::filesystem::path path, int fd)
        : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
    ScriptFile(ScriptFile&& o) noexcept
        : dir_(std::exchange(o.dir_, {})), path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)) {}
    ScriptFile& operator=(ScriptFile&& o) noexcept;
    ~ScriptFile() { reset(); }
    const std::filesystem::path& path() const { return path_; }

private:
    void reset();
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Creates the file holding `text`; blocking. Errors under "create <name> tempfile" and
// "write <name>", where name is e.g. "driver.py"; a partly written file is removed.
Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text);

// The same with the two error contexts given as they are; an empty one adds none.
Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context);

// Removes from `tmp` the script folders of this user whose script no live process holds: what a
// daemon that was killed left behind. Blocking; returns how many folders went.
std::size_t sweep_stale_temp_scripts(const std::filesystem::path& tmp);

}  // namespace tavik::pyapp
