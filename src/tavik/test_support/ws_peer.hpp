#pragma once
// An in-process WebSocket server on 127.0.0.1 for the unit tests of the cloud link: plain or TLS,
// blocking Beast on threads of its own (one per connection), scripted per connection and keeping
// a journal of every upgrade request and every frame it received. Tests only.
//
//     test_support::WsPeer peer;                          // plain; WsPeer(make_test_pki()) for TLS
//     peer.set_script({.mode = WsPeerScript::Mode::Accept, .answer_pings = true});
//     ... connect to peer.url() ...
//     peer.frames();                                      // what the client sent, in order

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::test_support {

// A throw-away CA and a leaf it signed for DNS:localhost, made at run time (PEM texts).
struct TestPki {
    std::string ca_cert;
    std::string leaf_cert;
    std::string leaf_key;
};
TestPki make_test_pki();

struct WsPeerScript {
    enum class Mode {
        Accept,       // complete the upgrade and read frames until the close
        Refuse,       // answer the upgrade with `status` and close
        Hang,         // read the upgrade request and never answer it
        StopReading,  // complete the upgrade and read nothing more
    };
    Mode mode = Mode::Accept;
    int status = 0;
    // Answer each text {"type":"PING"} with {"type":"PONG","nextInterval":10000}.
    bool answer_pings = false;
};

struct WsPeerHandshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string sni;                                           // TLS only; empty when none was sent
};

struct WsPeerFrame {
    enum class Kind { Text, Binary, Close };
    std::size_t connection = 0;  // 0 for the first connection accepted
    Kind kind = Kind::Text;
    std::string text;
    std::optional<std::uint16_t> close_code;  // Close: none for a frame without code
};

class WsPeer {
public:
    explicit WsPeer(std::optional<TestPki> tls = std::nullopt);
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    std::uint16_t port() const;
    // "ws://<host>:<port>", or wss:// for a TLS peer.
    std::string url(const std::string& host = "127.0.0.1") const;
    // For the connections accepted from now on.
    void set_script(WsPeerScript script);

    std::size_t connections() const;  // TCP connections accepted
    std::vector<WsPeerHandshake> handshakes() const;
    std::vector<WsPeerFrame> frames() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavik::test_support
