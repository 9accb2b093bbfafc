#include "tavik/secret/machine_id.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "tavik/redact/redact.hpp"

namespace tavik::secret {

namespace {

std::optional<std::string> read_id_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\0'))
        text.pop_back();
    if (text.empty() || !redact::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !redact::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string machine_id() {
    static constexpr const char* kIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return machine_id_from(kIdFiles);
}

std::string machine_id_from(std::span<const char* const> id_files) {
    for (const char* path : id_files)
        if (auto id = read_id_file(path)) return *id;
    std::string host = env_text("HOSTNAME").or_else([] { return env_text("COMPUTERNAME"); }).value_or("unknown-host");
    std::string user = env_text("USER").or_else([] { return env_text("USERNAME"); }).value_or("unknown-user");
    return host + "-" + user;
}

}  // namespace tavik::secret
