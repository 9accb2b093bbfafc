// ws:// : the open of the link socket over plain TCP.
#include "tavik/seed/link_socket_open.hpp"
#include "tavik/seed/link_socket_stream.hpp"

namespace tavik::seed::detail {

// Builds the core, then connects and upgrades under one deadline. The strand is passed twice: for
// the core's timers and as the stream's executor. No TLS context needs keeping, hence the nullptr.
asio::awaitable<OpenResult> open_plain_socket(LinkStrand strand, SocketOpenRequest request,
                                              tcp::resolver::results_type endpoints) {
    auto core = std::make_shared<SocketCore<PlainWs>>(strand, request.close_bound, nullptr, strand);
    // Armed before the connect, so the deadline can end either step by closing the socket.
    core->arm_abort(core, request.deadline);
    auto connect = connect_stream(core, std::move(endpoints));
    const boost::system::error_code connect_ec = co_await std::move(connect);
    if (connect_ec) co_return open_failed(*core, request.deadline, connect_ec.message());
    // Arguments have no fixed order of evaluation; upgrade_host reads only tls, host and port, so
    // moving the target beside it does no harm.
    auto upgrade = upgrade_stream(core, std::move(request.headers), upgrade_host(request.url),
                                  std::move(request.url.target), request.deadline);
    co_return co_await std::move(upgrade);
}

}  // namespace tavik::seed::detail
