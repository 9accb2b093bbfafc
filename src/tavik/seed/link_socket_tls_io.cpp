// wss:// : the reads, writes and close of the link socket over TLS (link_socket_tls.hpp).
#include "tavik/seed/link_socket_tls.hpp"

namespace tavik::seed::detail {

template std::unique_ptr<LinkSocket> start_socket<TlsWs>(std::shared_ptr<SocketCore<TlsWs>>);

}  // namespace tavik::seed::detail
