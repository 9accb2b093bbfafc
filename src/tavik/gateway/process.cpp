#include "tavik/gateway/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/log/log.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::gateway {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kProcessTarget = "tavik::gateway";

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        text::append_debug_quote(out, items[i]);
    }
    out += "]";
    return out;
}

// A line cut at its LF; the CR directly before that LF is part of the line end.
std::string line_text(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return text::decode_utf8_lossy(raw);
}
}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t nl;
    while ((nl = bytes.find('\n')) != std::string_view::npos) {
        if (pending_.empty()) {
            lines.push_back(line_text(bytes.substr(0, nl)));
        } else {
            pending_.append(bytes.substr(0, nl));
            lines.push_back(line_text(pending_));
            pending_.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
    pending_.append(bytes);
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    std::string last = text::decode_utf8_lossy(pending_);  // no LF, so a CR at its end is its own
    pending_.clear();
    return last;
}

Result<proc::Child> spawn_process(const asio::any_io_executor& ex, const std::string& program,
                                  const std::vector<std::string>& args, const std::optional<std::string>& working_dir,
                                  StdoutTo out) {
    TLOG_INFO(kProcessTarget, "spawning process", {"command", program}, {"args", quoted_list(args)},
              {"working_dir", text::debug_option(working_dir)});
    proc::ChildSpec spec;
    spec.exe = program;
    spec.args = args;
    spec.search_path = true;
    if (working_dir) spec.cwd = *working_dir;
    // The standard input is at its end from the start, so a program that reads it cannot wait
    // forever; standard error is thrown away, so it can never fill a pipe and stall the child.
    spec.stderr_pipe = false;
    spec.stdout_pipe = out == StdoutTo::Pipe;
    spec.new_session = true;
    spec.env = proc::environment_without({"SEED_TOKEN", "TAVIK_RUN_TOKEN"});
    auto child = proc::Child::spawn(ex, spec);
    if (child) TLOG_INFO(kProcessTarget, "process spawned", {"command", program}, {"pid", child->pid()});
    return child;
}

asio::awaitable<void> pump_process_events(Result<proc::Child> spawned, EventSender events, std::string agent_name) {
    if (!spawned) {
        TLOG_ERROR(kProcessTarget, "failed to spawn process", {"agent", agent_name}, {"error", spawned.error()});
        json::Value data = json::Value::object();
        data["message"] = spawned.error().message();
        // Named first (HACKING.md, coroutine rule 1).
        records::AgentEvent failed = records::AgentEvent::of(records::AgentEventKind::Error, std::move(data));
        (void)co_await events.send(std::move(failed));  // nobody may listen
        co_return;
    }
    proc::Child child = std::move(*spawned);
    const pid_t pid = child.pid();
    auto& out = child.stdout_pipe();
    LineSplitter splitter;
    std::vector<char> buf(kLineReadBuffer);
    bool listening = true;
    auto deliver = [&](std::string line) -> asio::awaitable<bool> {
        TLOG_DEBUG(kProcessTarget, "process line", {"agent", agent_name}, {"pid", pid}, {"direction", "stdout"},
                   {"size", line.size()}, {"body", line});
        records::AgentEvent ev = records::AgentEvent::text_delta(std::move(line));
        co_return co_await events.send(std::move(ev));
    };
    while (listening) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        for (auto& line : splitter.feed(std::string_view(buf.data(), n))) {
            if (!listening) break;
            listening = co_await deliver(std::move(line));
        }
        if (ec) {
            if (ec == asio::error::eof && listening)
                if (auto last = splitter.finish()) listening = co_await deliver(std::move(*last));
            break;
        }
    }
    // Released here, so a child that keeps writing to a reader that left gets a broken pipe.
    out.close();

    auto status = co_await child.wait();
    json::Value code = status ? json::Value(*status) : json::Value();
    TLOG_INFO(kProcessTarget, "process exited", {"agent", agent_name}, {"pid", pid},
              {"exit_code", status ? std::to_string(*status) : std::string("null")});
    json::Value data = json::Value::object();
    data["exit_code"] = std::move(code);
    records::AgentEvent completed = records::AgentEvent::of(records::AgentEventKind::TaskCompleted, std::move(data));
    (void)co_await events.send(std::move(completed));  // nobody may listen
}

}  // namespace tavik::gateway
