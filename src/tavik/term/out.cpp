#include "tavik/term/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tavik::term {

namespace {

std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<void> write(Stream stream, std::string_view bytes) {
    const int fd = static_cast<int>(stream);
    std::lock_guard lock(output_lock());
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno).context(
                stream == Stream::Out ? "write to standard output" : "write to standard error"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_terminal(Stream stream) {
    static const bool out = ::isatty(STDOUT_FILENO) == 1;
    static const bool err = ::isatty(STDERR_FILENO) == 1;
    return stream == Stream::Out ? out : err;
}

std::string neutralise(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) {
            out += kReplacement;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), two bytes in UTF-8.
            out += kReplacement;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string shown(Stream stream, std::string_view text) {
    return is_terminal(stream) ? neutralise(text) : std::string(text);
}

}  // namespace tavik::term
