/*
 * Writes to the two standard streams and decides whether text must be neutralised first. Both
 * streams share one lock, so output for one cannot split a piece written to the other.
 */
#include "tavik/term/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tavik/io/file.hpp"
#include "tavik/text/terminal_text.hpp"

namespace tavik::term {

namespace {

std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<void> write(Stream stream, std::string_view bytes) {
    // The enum values are the descriptor numbers themselves.
    const int fd = static_cast<int>(stream);
    std::lock_guard lock(output_lock());
    return with_context(io::write_all(fd, bytes),
                        stream == Stream::Out ? "write to standard output" : "write to standard error");
}

bool is_terminal(Stream stream) {
    // The first call for either stream settles both answers; redirecting a descriptor later does
    // not change them.
    static const bool out = ::isatty(STDOUT_FILENO) == 1;
    static const bool err = ::isatty(STDERR_FILENO) == 1;
    return stream == Stream::Out ? out : err;
}

std::string shown(Stream stream, std::string_view text) {
    return is_terminal(stream) ? text::terminal_safe(text) : std::string(text);
}

std::string shown(const Sink& sink, std::string_view text) {
    return sink.terminal() ? text::terminal_safe(text) : std::string(text);
}

}  // namespace tavik::term
