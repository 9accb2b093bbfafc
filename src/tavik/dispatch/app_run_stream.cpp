#include "tavik/dispatch/app_run_stream.hpp"

#include <vector>

#include "tavik/dispatch/app_run_cmd.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"

namespace tavik::dispatch {

namespace {

// A script may print long lines; one past this ends the stream rather than the memory.
constexpr std::size_t kRunLineCap = 16 * 1024 * 1024;

}  // namespace

std::int32_t run_exit_code(const json::Value& payload) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(reply_exit_code(payload)));
}

RunStreamReader::RunStreamReader(term::Sink& out, term::Sink& err)
    : out_(out), err_(err), lines_(kRunLineCap, /*unnamed_data=*/true) {}

Result<std::optional<std::int32_t>> RunStreamReader::feed(std::string_view bytes) {
    if (ended_) return ended_;
    std::vector<text::SseData> data;
    auto fed = lines_.feed(bytes, data);
    // The lines before an overlong one still count.
    for (const auto& d : data) {
        ended_ = handle(d.event, d.data);
        if (ended_) return ended_;
    }
    if (!fed) return std::unexpected(std::move(fed.error()));
    return std::optional<std::int32_t>();
}

std::optional<std::int32_t> RunStreamReader::handle(std::string_view event, std::string_view data_text) {
    auto parsed = json::parse_value(data_text);
    const json::Value payload = parsed ? std::move(*parsed) : json::Value(nullptr);
    const std::string type = string_member(payload, "type").value_or(std::string(event));
    if (type == "text_delta") {
        std::string line = string_member(payload, "text").value_or("");
        line += '\n';
        // The script's own output is the user's to style: written as it came.
        auto& sink = string_member(payload, "channel") == "stderr" ? err_ : out_;
        (void)sink.write(line);
        return std::nullopt;
    }
    if (type == "closed" || type == "Closed") return run_exit_code(payload);
    if (type == "failed" || type == "Failed") {
        const std::string message = string_member(payload, "message").value_or("script failed");
        const std::string shown = term::shown(err_, message);
        (void)err_.write(i18n::localize("cli.app.run_failed", {{"message", shown}}) + "\n");
        return 1;
    }
    return std::nullopt;
}

}  // namespace tavik::dispatch
