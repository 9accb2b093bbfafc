// ws:// : the reads, writes and close of the link socket over plain TCP (link_socket_stream.hpp).
#include "tavik/seed/link_socket_stream.hpp"

namespace tavik::seed::detail {

template std::unique_ptr<LinkSocket> start_socket<PlainWs>(std::shared_ptr<SocketCore<PlainWs>>);

}  // namespace tavik::seed::detail
