/*
 * Makes throw-away certificates and runs the scripted server. One thread accepts connections,
 * gives each an index and a copy of the current script, and starts a thread that does the optional
 * TLS handshake, reads the upgrade request and then follows the script. These threads write what
 * they see into a shared state under its mutex, and the accessors return copies from there. Since
 * every socket call blocks, the destructor has to shut the sockets down before it can join the
 * threads.
 */
#include "tavik/test_support/ws_peer.hpp"

// Asio's TLS through our header, ahead of every header that brings it in.
#include "tavik/net/asio_ssl.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tavik::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- certificates ----

namespace {

// The memory BIO owns the bytes and does not end them with a NUL, so they are copied by length
// before the BIO is freed.
std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// Neither cipher nor passphrase is given, so the key comes out unencrypted and the server can load
// it without a prompt.
std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// `value` uses the syntax of OpenSSL's configuration files; text it can't parse gives a null
// extension and throws. The certificate takes a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result has no issuer and no signature yet; the caller adds both and frees it.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a small clock difference does no harm, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    return cert;
}

}  // namespace

TestPki make_test_pki() {
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* leaf_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!ca_key || !leaf_key) throw std::runtime_error("test key generation");

    // Each CA a name of its own: a client that trusts another test CA must not find this one's
    // issuer by name.
    static std::atomic<int> made{0};
    const std::string ca_name = "tavik test CA " + std::to_string(++made);
    X509* ca = new_certificate(ca_key, ca_name.c_str(), 1);
    // Issuer and subject are the same, which makes this a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers the names and extensions; a change after it
    // would invalidate the certificate.
    X509_sign(ca, ca_key, EVP_sha256());

    X509* leaf = new_certificate(leaf_key, "localhost", 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    add_extension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf, ca, NID_subject_alt_name, "DNS:localhost");
    add_extension(leaf, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(leaf, ca_key, EVP_sha256());

    // The CA's key is not handed out, so nothing more can be signed with it after this function.
    TestPki out{pem_of(ca), pem_of(leaf), pem_of(leaf_key)};
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return out;
}

// ---- the peer ----

struct WsPeer::State {
    asio::io_context io;  // only for the sockets' sake: every call on them blocks
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::thread accept_thread;

    // Guards the fields below. The destructor joins `connection_threads` without it, after the
    // accept thread, which alone adds to them, has ended.
    mutable std::mutex mu;
    std::condition_variable stopped_cv;
    bool stopping = false;
    WsPeerScript script;
    std::size_t accepted = 0;
    std::vector<int> fds;  // of every connection, shut at the end
    std::vector<std::thread> connection_threads;
    std::vector<WsPeerHandshake> handshakes;
    std::vector<WsPeerFrame> frames;

    void record(WsPeerFrame frame) {
        std::lock_guard l(mu);
        frames.push_back(std::move(frame));
    }
    // Until the peer is destroyed.
    void wait_for_stop() {
        std::unique_lock l(mu);
        // The predicate also covers a stop that was signalled before this wait began.
        stopped_cv.wait(l, [&] { return stopping; });
    }
};

namespace {

template <class Ws>
void serve_upgraded(WsPeer::State& s, Ws& ws, std::size_t index, const WsPeerScript& script) {
    // Raises Beast's own default limit to 64 MiB; a larger message makes the read fail and ends
    // the connection.
    ws.read_message_max(64 * 1024 * 1024);
    beast::flat_buffer buffer;
    for (;;) {
        // A read appends to the buffer, so without this each message would be recorded with the
        // earlier ones in front.
        buffer.clear();
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed) {
            WsPeerFrame close{index, WsPeerFrame::Kind::Close, {}, std::nullopt};
            if (ws.reason().code != websocket::close_code::none)
                close.close_code = static_cast<std::uint16_t>(ws.reason().code);
            s.record(std::move(close));
            return;
        }
        if (ec) return;
        const bool text = ws.got_text();
        std::string body = beast::buffers_to_string(buffer.data());
        // Recorded before the answer goes out, so a client that has its PONG will find its PING in
        // `frames()`.
        s.record({index, text ? WsPeerFrame::Kind::Text : WsPeerFrame::Kind::Binary, body, std::nullopt});
        // The match is byte for byte: a PING with an extra space or in a binary message gets no
        // answer.
        if (script.answer_pings && text && body == R"({"type":"PING"})") {
            ws.text(true);
            ws.write(asio::buffer(std::string(R"({"type":"PONG","nextInterval":10000})")), ec);
            if (ec) return;
        }
    }
}

template <class Ws>
void serve(WsPeer::State& s, Ws& ws, std::size_t index, const WsPeerScript& script, std::string sni) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    // The request is read by hand instead of by the WebSocket stream, so that it can be
    // journalled, refused or left unanswered first.
    http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    {
        WsPeerHandshake seen{std::string(req.target()), {}, std::move(sni)};
        for (const auto& field : req)
            seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // This lock must end with the block, because `wait_for_stop()` locks the same mutex.
        std::lock_guard l(s.mu);
        s.handshakes.push_back(std::move(seen));
    }
    switch (script.mode) {
    case WsPeerScript::Mode::Hang:
        // Waiting here keeps the stream alive; returning would close the connection, which a
        // client can tell from a hang.
        s.wait_for_stop();
        return;
    case WsPeerScript::Mode::Refuse: {
        http::response<http::string_body> res{static_cast<http::status>(script.status), req.version()};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        http::write(ws.next_layer(), res, ec);
        return;
    }
    case WsPeerScript::Mode::StopReading:
    case WsPeerScript::Mode::Accept:
        break;
    }
    ws.accept(req, ec);
    if (ec) return;
    if (script.mode == WsPeerScript::Mode::StopReading) {
        // The upgrade is done but nothing drains the socket, so the client's writes stall once the
        // buffers are full.
        s.wait_for_stop();
        return;
    }
    serve_upgraded(s, ws, index, script);
}

// Takes a connection's descriptor off the list that the destructor shuts, before the stream
// closes it: a number reused by another socket of the test process must never be shut.
struct ListedFd {
    WsPeer::State& s;
    int fd;
    ~ListedFd() {
        std::lock_guard l(s.mu);
        // Under the mutex, so it can't overlap with the destructor's pass over the list.
        std::erase(s.fds, fd);
    }
};

void serve_connection(std::shared_ptr<WsPeer::State> s, tcp::socket socket, std::size_t index, WsPeerScript script) {
    // Taken before the move below, after which `socket` no longer holds the descriptor.
    const int fd = socket.native_handle();
    if (!s->tls) {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        // Declared after `ws` and therefore destroyed before it: the descriptor leaves the list
        // while it is still open.
        ListedFd listed{*s, fd};
        serve(*s, ws, index, script, {});
        return;
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *s->tls);
    ListedFd listed{*s, fd};
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake leaves no journal entry, though the connection has been counted.
    if (ec) return;
    const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    serve(*s, ws, index, script, sni ? sni : "");
}

}  // namespace

WsPeer::WsPeer(std::optional<TestPki> tls) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    if (tls) {
        s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        s.tls->use_certificate_chain(asio::buffer(tls->leaf_cert));
        s.tls->use_private_key(asio::buffer(tls->leaf_key), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which `port()` reads back.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(at.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Small receive buffers (inherited by every accepted socket) let a peer that stops reading
    // push back on the client after a few hundred kilobytes.
    s.acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    s.acceptor.bind(at);
    // Listening starts before the constructor returns, so a client may connect at once, even if
    // the accept thread is not yet running.
    s.acceptor.listen();
    s.accept_thread = std::thread([st = state_] {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(st->io);
            st->acceptor.accept(socket, ec);
            // Checking `stopping` and listing the descriptor under one lock means that a
            // connection is either listed before the destructor shuts the list or dropped here.
            std::lock_guard l(st->mu);
            if (st->stopping) return;
            if (ec) continue;
            st->fds.push_back(socket.native_handle());
            const std::size_t index = st->accepted++;
            // The script is copied now, so a later `set_script()` does not reach this connection.
            st->connection_threads.emplace_back(serve_connection, st, std::move(socket), index, st->script);
        }
    });
}

// The flag, the shutdowns and the notification release the blocked reads and waits. The accept
// thread is joined first, so that no connection thread can be added during the last loop. The
// joins run without the mutex, because ending connections need it to leave the list.
WsPeer::~WsPeer() {
    auto& s = *state_;
    {
        std::lock_guard l(s.mu);
        s.stopping = true;
        for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
    }
    s.stopped_cv.notify_all();
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    s.accept_thread.join();
    for (auto& t : s.connection_threads) t.join();
}

std::uint16_t WsPeer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string WsPeer::url(const std::string& host) const {
    return (state_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port());
}

void WsPeer::set_script(WsPeerScript script) {
    std::lock_guard l(state_->mu);
    state_->script = script;
}

// Counts a connection before its TLS handshake and upgrade, so this can exceed the number of
// `handshakes()`.
std::size_t WsPeer::connections() const {
    std::lock_guard l(state_->mu);
    return state_->accepted;
}

std::vector<WsPeerHandshake> WsPeer::handshakes() const {
    std::lock_guard l(state_->mu);
    return state_->handshakes;
}

// Frames of several connections stand in the order they were recorded; `connection` tells them
// apart.
std::vector<WsPeerFrame> WsPeer::frames() const {
    std::lock_guard l(state_->mu);
    return state_->frames;
}

}  // namespace tavik::test_support
