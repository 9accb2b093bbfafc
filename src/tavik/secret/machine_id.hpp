#pragma once
// The identity of this machine that binds the encrypted fallback files to it.

#include <span>
#include <string>

namespace tavik::secret {

// /etc/machine-id, else /var/lib/dbus/machine-id (trailing white space dropped, an empty file
// counts as missing); else "<host>-<user>" with host = HOSTNAME, else COMPUTERNAME, else
// "unknown-host" and user = USER, else USERNAME, else "unknown-user" (a variable counts when it
// is set to valid UTF-8, even empty).
std::string machine_id();

// The same with other id files in place of the two system ones.
std::string machine_id_from(std::span<const char* const> id_files);

}  // namespace tavik::secret
