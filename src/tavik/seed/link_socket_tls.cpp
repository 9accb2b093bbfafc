// wss:// : the open of the link socket over TLS, with the peer's certificate chain and host name
// verified (system store, or SSL_CERT_FILE / SSL_CERT_DIR as the HTTP client takes them) and SNI
// sent.
#include "tavik/seed/link_socket_tls.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

namespace tavik::seed::detail {

namespace {

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Trust as the HTTP client does: the files the environment names, else the system store.
Result<std::shared_ptr<asio::ssl::context>> client_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    const bool named = (file && *file) || (dir && *dir);
    if (file && *file && !ec) ctx->load_verify_file(file, ec);
    if (dir && *dir && !ec) ctx->add_verify_path(dir, ec);
    if (!named && !ec) ctx->set_default_verify_paths(ec);
    if (ec) return failf("TLS set-up failed: {}", ec.message());
    return ctx;
}

// The TLS handshake on the connected stream; the reason it failed, if it did.
asio::awaitable<std::optional<std::string>> secure_stream(std::shared_ptr<SocketCore<TlsWs>> core, std::string host) {
    auto& tls = core->ws.next_layer();
    SSL* ssl = tls.native_handle();
    // OpenSSL checks the name too, so that a mismatch comes back named in the verify result.
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (!tls_ec) co_return std::nullopt;
    std::string text = "TLS handshake failed: " + tls_ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    co_return text;
}

}  // namespace

asio::awaitable<OpenResult> open_tls_socket(LinkStrand strand, SocketOpenRequest request,
                                            tcp::resolver::results_type endpoints) {
    auto ctx = client_tls_context();
    if (!ctx) co_return std::unexpected(open_failure(ctx.error().message()));
    auto core = std::make_shared<SocketCore<TlsWs>>(strand, request.close_bound, *ctx, strand, **ctx);
    core->arm_abort(core, request.deadline);
    auto connect = connect_stream(core, std::move(endpoints));
    const boost::system::error_code connect_ec = co_await std::move(connect);
    if (connect_ec) co_return open_failed(*core, request.deadline, connect_ec.message());
    auto secure = secure_stream(core, request.url.host);
    std::optional<std::string> tls_error = co_await std::move(secure);
    if (tls_error) co_return open_failed(*core, request.deadline, std::move(*tls_error));
    auto upgrade = upgrade_stream(core, std::move(request.headers), upgrade_host(request.url),
                                  std::move(request.url.target), request.deadline);
    co_return co_await std::move(upgrade);
}

}  // namespace tavik::seed::detail
