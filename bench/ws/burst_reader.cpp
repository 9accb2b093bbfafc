// The local clients of bench/ws/link_burst.py: COUNT WebSocket clients of the daemon's /ws that
// read at full speed in one thread (epoll), so that what the benchmark measures is the daemon and
// not the clients. Each client parses the server's frames and checks the "seq" of every relay
// frame against the count so far.
//
//   burst_reader PORT COUNT FRAMES QUIET_MS
//       Connects COUNT clients, prints "ready", then reads until each client has FRAMES relay
//       frames, was closed, or nothing came for QUIET_MS. Prints one JSON line: per client
//       {"got": N, "in_order": bool, "closed": bool, "last": T}, T its last frame's
//       CLOCK_MONOTONIC time in seconds (time.monotonic() of the same machine).
//
// Built by the script itself (g++ -O2) when it is not in the bench build.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Client {
    int fd = -1;
    std::string buf;
    long got = 0;
    bool in_order = true;
    bool closed = false;
    bool done = false;
    double last = 0;

    // Consumes the whole frames in `buf`.
    void parse(double t) {
        std::size_t pos = 0;
        while (buf.size() - pos >= 2) {
            const auto b0 = static_cast<unsigned char>(buf[pos]);
            const auto b1 = static_cast<unsigned char>(buf[pos + 1]);
            std::uint64_t n = b1 & 0x7F;
            std::size_t at = pos + 2;
            if (n == 126) {
                if (buf.size() - pos < 4) break;
                n = (static_cast<std::uint64_t>(static_cast<unsigned char>(buf[pos + 2])) << 8) |
                    static_cast<unsigned char>(buf[pos + 3]);
                at = pos + 4;
            } else if (n == 127) {
                if (buf.size() - pos < 10) break;
                n = 0;
                for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(buf[pos + 2 + i]);
                at = pos + 10;
            }
            if (buf.size() - at < n) break;
            const std::string_view payload(buf.data() + at, n);
            const int op = b0 & 0x0F;
            if (op == 0x1 && payload.find("\"type\":\"relay\"") != std::string_view::npos) {
                const auto k = payload.find("\"seq\":");
                const long seq = k == std::string_view::npos ? -1 : std::strtol(payload.data() + k + 6, nullptr, 10);
                if (seq != got) in_order = false;
                ++got;
                last = t;
            } else if (op == 0x8) {
                closed = true;
            }
            pos = at + n;
        }
        buf.erase(0, pos);
    }
};

int connect_client(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: burst_reader PORT COUNT FRAMES QUIET_MS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const long frames = std::atol(argv[3]);
    const int quiet_ms = std::atoi(argv[4]);

    std::vector<Client> clients(static_cast<std::size_t>(count));
    for (auto& c : clients) {
        c.fd = connect_client(port);
        // The head of the reply, read blocking; what follows it stays in the buffer.
        std::string head;
        char ch[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(c.fd, ch, sizeof ch);
            if (n <= 0) return 1;
            head.append(ch, static_cast<std::size_t>(n));
        }
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) return 1;
        c.buf = head.substr(head.find("\r\n\r\n") + 4);
    }
    const int ep = epoll_create1(0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> chunk(1 << 20);
    std::vector<epoll_event> events(256);
    int open = count;
    while (open > 0) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), quiet_ms);
        if (n <= 0) break;  // quiet for too long
        const double t = now();
        for (int e = 0; e < n; ++e) {
            Client& c = clients[events[e].data.u64];
            if (c.done) continue;
            const ssize_t got = read(c.fd, chunk.data(), chunk.size());
            if (got <= 0) {
                c.closed = true;
            } else {
                c.buf.append(chunk.data(), static_cast<std::size_t>(got));
                c.parse(t);
            }
            if (c.closed || c.got >= frames) {
                c.done = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                --open;
            }
        }
    }
    std::string out = "[";
    for (const auto& c : clients) {
        char item[160];
        std::snprintf(item, sizeof item, "%s{\"got\": %ld, \"in_order\": %s, \"closed\": %s, \"last\": %.6f}",
                      out.size() > 1 ? ", " : "", c.got, c.in_order ? "true" : "false", c.closed ? "true" : "false",
                      c.last);
        out += item;
    }
    out += "]";
    std::printf("%s\n", out.c_str());
    for (const auto& c : clients) close(c.fd);
    return 0;
}
