#pragma once
// The ACP agent backend: an agent server on loopback HTTP. Start checks its health (and starts
// whatever the answer); each task is POSTed to it and the reply's event stream becomes the task's
// events, block by block, until a terminal event or the stream's end.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavik/async/task.hpp"
#include "tavik/gateway/agent_backend.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::gateway {

struct AcpOptions {
    std::string base_url;  // empty: the build's default (loopback, no path)
    std::chrono::milliseconds health_timeout{5000};
    std::chrono::milliseconds stop_limit{2000};  // how long a shutdown waits for the tasks
};

// One event-stream block (the text between two "\n\n") as an agent event; nothing for a block
// without data. See the table of event names in acp.cpp.
std::optional<records::AgentEvent> parse_acp_sse_block(std::string_view block);

// Decodes a byte stream that arrives in pieces: invalid bytes become U+FFFD, but a character
// whose bytes are split between two pieces is held back until it is whole.
class Utf8PieceDecoder {
public:
    std::string decode(std::string_view piece);

private:
    std::string carry_;
};

class AcpBackend final : public AgentBackendBase {
public:
    explicit AcpBackend(const boost::asio::any_io_executor& ex, AcpOptions options = {});

    boost::asio::awaitable<Result<void>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) override;
    boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) override;
    // Cancels every task still streaming and waits for them, at most `AcpOptions::stop_limit`.
    boost::asio::awaitable<void> stop_tasks() override;

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::chrono::milliseconds health_timeout_;
    net::HttpClient http_;
    std::chrono::milliseconds stop_limit_;
    // The tasks submitted, those not yet seen to have ended.
    std::mutex tasks_mu_;
    std::vector<async::TaskHandle> tasks_;
};

}  // namespace tavik::gateway
