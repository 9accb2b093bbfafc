#pragma once
// The temporary Python files we hand to an interpreter: `<tmp>/tavik-<purpose>-XXXXXX.py`, mode
// 0600, removed when their owner lets go.
//
//     CO_TRY_LET(ScriptFile file, create_temp_script("driver", "driver.py", text));  // blocking
//     spawn(python, {file.path(), ...});

#include <filesystem>
#include <string_view>
#include <utility>

#include "tavik/error.hpp"

namespace tavik::pyapp {

// Owns one temporary file (and its descriptor): both go with the object.
class ScriptFile {
public:
    ScriptFile() = default;
    ScriptFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ScriptFile(ScriptFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) { o.path_.clear(); }
    ScriptFile& operator=(ScriptFile&& o) noexcept;
    ~ScriptFile() { reset(); }
    const std::filesystem::path& path() const { return path_; }

private:
    void reset();
    std::filesystem::path path_;
    int fd_ = -1;
};

// Creates the file holding `text`; blocking. Errors under "create <name> tempfile" and
// "write <name>", where name is e.g. "driver.py"; a partly written file is removed.
Result<ScriptFile> create_temp_script(std::string_view purpose, std::string_view name, std::string_view text);

// The same with the two error contexts given as they are; an empty one adds none.
Result<ScriptFile> write_temp_script(std::string_view purpose, std::string_view text, std::string_view create_context,
                                     std::string_view write_context);

}  // namespace tavik::pyapp
