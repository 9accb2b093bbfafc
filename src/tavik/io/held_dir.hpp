#pragma once
// Scratch folders in the temporary directory that survive their process only until someone
// sweeps: the creator holds an flock on the folder for as long as it works in it, so a sweeper
// tells a folder in use from one that a killed process left behind.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::io {

// $TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temp_base_dir();

// A fresh folder `<base>/<prefix>XXXXXX`, 0700, held until `remove` (or destruction) removes it
// with everything in it.
class HeldDir {
public:
    static Result<HeldDir> create(const std::filesystem::path& base, std::string_view prefix);
    HeldDir(HeldDir&& o) noexcept;
    HeldDir& operator=(HeldDir&& o) noexcept;
    HeldDir(const HeldDir&) = delete;
    HeldDir& operator=(const HeldDir&) = delete;
    ~HeldDir();

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder (a failure leaves it to the next sweep) and lets go of it.
    void remove();

private:
    HeldDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes the folders `<base>/<prefix>XXXXXX` of this user that no process holds; how many.
// Links, other users' entries and names that only start alike are left alone.
std::size_t remove_unheld_dirs(const std::filesystem::path& base, std::string_view prefix);
// The same for several prefixes, in one walk of `base`.
std::size_t remove_unheld_dirs(const std::filesystem::path& base, std::span<const std::string> prefixes);

}  // namespace tavik::io
