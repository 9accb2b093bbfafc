#pragma once
// Whether an installed program belongs to the system rather than to the user who runs it. The
// package manager updates such an install; neither self-update ever writes into it, whoever runs.

#include <filesystem>

namespace tavik::update {

// True when `folder` is owned by another user than the effective one, or cannot be read: nothing
// is written where nobody can tell who owns it.
bool folder_of_another_user(const std::filesystem::path& folder);

// True when the package manager lists `path` as installed by a package (`dpkg-query --search`;
// blocks for that query). No dpkg, no package.
bool installed_by_package(const std::filesystem::path& path);

// The running program's file (realpath of /proc/self/exe), which `tavik update` would replace.
std::filesystem::path running_program();

// `tavik update`'s test: the program's folder is another user's, or a package installed the
// program.
bool program_owned_by_system(const std::filesystem::path& program);

}  // namespace tavik::update
