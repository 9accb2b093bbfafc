#include "tavik/secret/machine_id.hpp"

#include "tavik/io/machine_id.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/env.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::secret {

namespace {

// The key binds to the id as stored: only the line end (and stray NULs) go, nothing is changed.
std::string stored_id(std::string content) {
    std::string_view id = text::trim_end(content, std::string_view("\n\r \t\0", 5));
    if (!text::is_valid_utf8(id)) return {};
    return std::string(id);
}

}  // namespace

std::string machine_id() { return machine_id_from(io::kMachineIdFiles); }

std::string machine_id_from(std::span<const char* const> id_files) {
    if (auto id = io::read_machine_id(id_files, stored_id)) return *id;
    using text::env_text;
    std::string host = env_text("HOSTNAME").or_else([] { return env_text("COMPUTERNAME"); }).value_or("unknown-host");
    std::string user = env_text("USER").or_else([] { return env_text("USERNAME"); }).value_or("unknown-user");
    return host + "-" + user;
}

}  // namespace tavik::secret
