// wss:// : the WebSocket handshake over TLS (link_socket_tls.hpp).
#include "tavik/seed/link_socket_tls.hpp"

namespace tavik::seed::detail {

template asio::awaitable<OpenResult> upgrade_stream<TlsWs>(std::shared_ptr<SocketCore<TlsWs>>,
                                                           std::vector<net::HttpHeader>, std::string, std::string,
                                                           Clock::time_point);

}  // namespace tavik::seed::detail
