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
#include <optional>
#include <string_view>
#include <utility>

#include "tavik/error.hpp"
#include "tavik/io/held_dir.hpp"

namespace tavik::pyapp {

// Owns one temporary script: its folder, held (io::HeldDir) while the object lives, which is how
// a sweep tells a script in use from a leftover, and the file in it.
class ScriptFile {
public:
    ScriptFile() = default;  // none
    ScriptFile(io::HeldDir dir, std::filesystem::path path) : dir_(std::move(dir)), path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

private:
    std::optional<io::HeldDir> dir_;
    std::filesystem::path path_;
};

// Creates the file holding `text`; blocking. Errors under "create <name> tempfile" and
// "write <name>", where name is e.g. "driver.py"; a partly written file is removed.
Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text);

// The same with the two error contexts given as they are; an empty one adds none.
Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context);

// Removes from `tmp` the script folders of this user that no live process holds: what a daemon
// that was killed left behind. Blocking; returns how many folders went.
std::size_t sweep_stale_temp_scripts(const std::filesystem::path& tmp);

}  // namespace tavik::pyapp
