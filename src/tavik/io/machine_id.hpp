#pragma once
// The id Linux keeps for this machine: systemd's /etc/machine-id, else the D-Bus copy. The
// secret store binds its fallback key to it and the device id hashes it; each takes the file's
// content by its own rule (the key binds to the text as stored, the device id to a trimmed
// text), but both read the same files in the same order.

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tavik::io {

inline constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The id from the first of `files` that can be read and whose whole content `take` turns into a
// non-empty text ("" from `take`: this file holds no id). nullopt when no file gives one.
std::optional<std::string> read_machine_id(std::span<const char* const> files,
                                           const std::function<std::string(std::string content)>& take);

}  // namespace tavik::io
