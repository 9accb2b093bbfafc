#include "tavik/io/machine_id.hpp"

#include "tavik/io/file.hpp"

namespace tavik::io {

std::optional<std::string> read_machine_id(std::span<const char* const> files,
                                           const std::function<std::string(std::string content)>& take) {
    for (const char* path : files) {
        auto content = read_file(path);
        if (!content) continue;  // missing or unreadable: the next file may hold the id
        if (std::string id = take(std::move(*content)); !id.empty()) return id;
    }
    return std::nullopt;
}

}  // namespace tavik::io
