#pragma once
// Media still being made when a reply ends: the message's status is asked from the daemon every
// 5 s (the sleep comes first, so nothing is asked in the first 5 s), up to 180 times (about
// 15 minutes), until it is COMPLETED or FAILED; then the outcome is printed. Nothing here fails:
// a request that fails costs one attempt and one warning in the log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::chat_client {

struct VideoPollResult {
    std::string status;  // "COMPLETED", "FAILED" or "TIMEOUT"
    std::vector<std::string> file_urls;
    std::optional<std::string> error_message;
    std::int64_t message_id = 0;
    std::uint64_t seconds = 0;  // whole seconds from the start of polling
    std::uint32_t credit_count = 0;
};

// The waits and the clock of a poll; tests put their own in.
struct PollTiming {
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    static PollTiming real();
};

inline constexpr int kVideoPollAttempts = 180;
inline constexpr std::chrono::seconds kVideoPollInterval{5};

// The outcome a status reply gives, when it is a final one (COMPLETED or FAILED, any case);
// `seconds` is left for the caller.
std::optional<VideoPollResult> final_video_status(const json::Value& reply, std::int64_t message_id);

boost::asio::awaitable<VideoPollResult> wait_video_result(std::uint16_t port, std::int64_t message_id,
                                                          PollTiming timing = PollTiming::real());

// The outcome's lines, each ending in a line feed.
std::string video_result_text(const VideoPollResult& result);
// One write: on standard output, or, interrupting a prompt, on standard error after clearing
// the prompt's line.
Result<void> print_video_result(const VideoPollResult& result, bool interrupting_prompt);

// --- background polls of the interactive chat ----------------------------------------------------

// The messages being polled in the background, with the instant each poll began. The chat runs
// its loop and its polls on one thread and no poll holds it across a wait, so a plain map shared
// by the tasks is enough.
using VideoPollRegistry = std::map<std::int64_t, std::chrono::steady_clock::time_point>;

// Registers the id, waits for the outcome, prints it over the prompt, and unregisters the id.
// `print` is the seam of tests (the default writes to standard error, interrupting the prompt).
boost::asio::awaitable<void> poll_video_results(std::uint16_t port, std::int64_t message_id,
                                                std::shared_ptr<VideoPollRegistry> registry,
                                                PollTiming timing = PollTiming::real(),
                                                std::function<void(const VideoPollResult&)> print = {});
// Starts that as a detached task on `ex` and returns at once.
void spawn_video_poll(const boost::asio::any_io_executor& ex, std::uint16_t port, std::int64_t message_id,
                      std::shared_ptr<VideoPollRegistry> registry);

// `/video status`: the header and one line per message in ascending id order, with the whole
// seconds since its poll began; the empty note when there is none.
std::string video_status_text(const VideoPollRegistry& registry, std::chrono::steady_clock::time_point now);

}  // namespace tavik::chat_client
