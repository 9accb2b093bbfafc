#include "tavik/term/input.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavik::term {

Result<std::string> read_input_line() {
    std::string line;
    while (true) {
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0 || c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace tavik::term
