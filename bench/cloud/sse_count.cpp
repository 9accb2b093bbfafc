// The full-speed reader of bench/cloud/chat_stream_relay.py: one POST with the body {}, then the
// reply read as fast as the socket gives it, counting the `data: ` lines of the event stream (the
// body de-chunked when it is chunked), so that the reader is not what limits the rate it
// measures.
//
//   sse_count PORT PATH
//       Prints one JSON line: {"status": S, "events": N, "seconds": T}, T from the first byte of
//       the body to its end.
//
// Built by the script itself (g++ -O2).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the lines that start with "data: " across the pieces of a body.
struct Counter {
    long events = 0;
    std::size_t matched = 0;  // bytes of "data: " matched at the start of the current line
    bool line_start = true;
    void feed(const char* p, std::size_t n) {
        static constexpr std::string_view kData = "data: ";
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '\n') {
                line_start = true;
                matched = 0;
                continue;
            }
            if (line_start) {
                if (c == kData[matched]) {
                    if (++matched == kData.size()) {
                        ++events;
                        line_start = false;
                    }
                    continue;
                }
                line_start = false;
            }
            // The rest of a line: skip to its end at once.
            const void* nl = std::memchr(p + i, '\n', n - i);
            if (!nl) return;
            i = static_cast<std::size_t>(static_cast<const char*>(nl) - p) - 1;
        }
    }
};

// Chunked transfer coding, undone piece by piece.
struct Dechunker {
    enum { Size, SizeLineEnd, Data, DataEnd, Done } state = Size;
    std::size_t left = 0;
    template <class F>
    void feed(const char* p, std::size_t n, F&& out) {
        std::size_t i = 0;
        while (i < n && state != Done) {
            const char c = p[i];
            switch (state) {
            case Size:
                if (c == '\r' || c == ';') {
                    state = SizeLineEnd;
                } else if (c == '\n') {
                    state = left ? Data : Done;
                } else {
                    left = left * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                }
                ++i;
                break;
            case SizeLineEnd:
                if (c == '\n') state = left ? Data : Done;
                ++i;
                break;
            case Data: {
                const std::size_t take = std::min(left, n - i);
                out(p + i, take);
                i += take;
                left -= take;
                if (!left) state = DataEnd;
                break;
            }
            case DataEnd:
                if (c == '\n') state = Size;
                ++i;
                break;
            case Done:
                break;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sse_count PORT PATH\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    const std::string req = std::string("POST ") + argv[2] +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 1;

    std::vector<char> buf(1 << 20);
    std::string head;
    Counter counter;
    Dechunker dechunk;
    bool chunked = false, in_body = false;
    int status = 0;
    double start = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        const char* p = buf.data();
        std::size_t len = static_cast<std::size_t>(n);
        if (!in_body) {
            head.append(p, len);
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            status = std::atoi(head.c_str() + head.find(' ') + 1);
            std::string lower = head.substr(0, end);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
            in_body = true;
            start = now();
            const std::string rest = head.substr(end + 4);
            if (chunked)
                dechunk.feed(rest.data(), rest.size(), [&](const char* d, std::size_t k) { counter.feed(d, k); });
            else
                counter.feed(rest.data(), rest.size());
            continue;
        }
        if (chunked)
            dechunk.feed(p, len, [&](const char* d, std::size_t k) { counter.feed(d, k); });
        else
            counter.feed(p, len);
        if (chunked && dechunk.state == Dechunker::Done) break;
    }
    const double secs = now() - start;
    ::close(fd);
    std::printf("{\"status\": %d, \"events\": %ld, \"seconds\": %.6f}\n", status, counter.events, secs);
    return 0;
}
