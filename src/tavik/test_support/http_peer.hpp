/*
 * Answers each request on a loopback port with what the test's handler returns for it. One
 * detached thread accepts, and each connection gets a detached thread that parses a request,
 * records it, calls the handler and sends the reply, then takes the next request or closes. Those
 * threads and the Peer share one State, which lives until the last of them lets go. Several open
 * connections can call the handler at the same time, so what it touches must allow that.
 */
#pragma once
// A tiny scripted HTTP/1.1 peer on 127.0.0.1 for the unit tests of the outbound clients: plain
// blocking sockets on threads of its own, keep-alive for ordinary replies, chunked-by-pause
// bodies (then the connection closes), and a record of every request seen. Tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavik::test_support {

struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first match wins, whatever its case. The sizes are compared first because std::equal
    // reads as many characters of name as k has.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return v;
        return std::nullopt;
    }
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> chunks = {};  // (bytes, pause before)
    bool drop = false;                                                           // close without answering
};

class Peer {
public:
    using Handler = std::function<Reply(const Seen&)>;

    explicit Peer(Handler h) : s_(std::make_shared<State>()) {
        s_->handler = std::move(h);
        s_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one; getsockname
        // below reads it back for url() and port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A peer that cannot listen would only show as a refused connection much later.
        if (::bind(s_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_->listen_fd, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "test peer: bind and listen");
        socklen_t len = sizeof a;
        ::getsockname(s_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([s = s_] { accept_loop(s); }).detach();
    }
    ~Peer() {
        // Set before the shutdown, so a reply in mid-pause ends within about 20 ms; the shutdown
        // makes the blocked accept fail, which ends accept_loop. Connection threads are not
        // joined: a handler can still be running after this returns, so what it captures by
        // reference must live that long.
        s_->stop = true;
        ::shutdown(s_->listen_fd, SHUT_RDWR);
        ::close(s_->listen_fd);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    int connections() const { return s_->connections; }
    std::vector<Seen> seen() const {
        std::lock_guard l(s_->mu);
        return s_->seen;
    }
    // Whether the client closed a connection while the peer was pausing inside a reply.
    bool wait_closed(std::chrono::milliseconds limit) const {
        // The flag is never reset, so an earlier hang-up on whichever connection gives true at
        // once; false means the limit passed without one.
        std::unique_lock l(s_->mu);
        return s_->cv.wait_for(l, limit, [&] { return s_->closed_by_client; });
    }

private:
    struct State {
        Handler handler;
        int listen_fd = -1;
        std::atomic<bool> stop{false};
        std::atomic<int> connections{0};
        mutable std::mutex mu;
        std::condition_variable cv;
        std::vector<Seen> seen;
        bool closed_by_client = false;
    };

    static void accept_loop(std::shared_ptr<State> s) {
        for (;;) {
            int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++s->connections;
            std::thread([s, fd] { serve(s, fd); }).detach();
        }
    }

    // Waits `ms`, noticing when the client hangs up meanwhile.
    static bool pause(const std::shared_ptr<State>& s, int fd, std::chrono::milliseconds ms) {
        // A pause of zero skips the loop and with it the look for a hang-up. Otherwise poll wakes
        // at least every 20 ms to recheck the stop flag, and the peek leaves a byte of the
        // client's next request for serve to read.
        auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end && !s->stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                    std::lock_guard l(s->mu);
                    s->closed_by_client = true;
                    s->cv.notify_all();
                    return false;
                }
            }
        }
        return !s->stop;
    }

    static void send_all(int fd, const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // SIGPIPE; send may take only a part, hence the offset.
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    static void serve(std::shared_ptr<State> s, int fd) {
        std::string buf;
        char tmp[4096];
        for (;;) {
            std::size_t end;
            // Bytes past the current request stay in buf and begin the next one.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            Seen seen;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            seen.method = first.substr(0, first.find(' '));
            // "GET /x HTTP/1.1" has its spaces at 3 and 6, so the target is the 6 - 3 - 1 = 2
            // characters from 4: "/x".
            seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
            std::size_t length = 0;
            // pos sits on the CRLF before a header line, hence the + 2. The cut at end removed the
            // last line's CRLF, so next is npos there; a request without headers starts at npos
            // and skips the loop.
            for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                std::size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    seen.headers.emplace_back(k, v);
                    if (seen.header("Content-Length") && k.size() == 14) length = std::stoul(v);
                }
                pos = next;
            }
            while (buf.size() < length) {
                ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                if (n <= 0) break;
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            seen.body = buf.substr(0, length);
            buf.erase(0, std::min(length, buf.size()));
            {
                // Recorded before the handler runs, so a test that has its reply finds the request
                // in seen(); the lock is released first so that the handler may call seen()
                // itself.
                std::lock_guard l(s->mu);
                s->seen.push_back(seen);
            }
            Reply r = s->handler(seen);
            if (r.drop || !pause(s, fd, r.delay)) {
                ::close(fd);
                return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
            for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
            if (r.chunks.empty()) {
                out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
                send_all(fd, out);
                continue;
            }
            // No length is announced, so the close marks the end of the body. The head goes out
            // before the first pause, and a hang-up or stop during a pause drops the remaining
            // chunks.
            out += "Connection: close\r\n\r\n";
            send_all(fd, out);
            for (const auto& [bytes, wait] : r.chunks) {
                if (!pause(s, fd, wait)) break;
                send_all(fd, bytes);
            }
            ::close(fd);
            return;
        }
    }

    std::shared_ptr<State> s_;
    int port_ = 0;
};

}  // namespace tavik::test_support
