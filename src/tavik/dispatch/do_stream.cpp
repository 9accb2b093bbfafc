/*
 * Sends the intent to the daemon and turns the reply into text and an exit status. stream_do_run
 * looks at the status first, then at the content type: a refusal becomes an error, JSON goes
 * through dry_run_report, and anything else is fed piece by piece to one DoEventReader. The reader
 * keeps unfinished lines and what it has learnt about the script between pieces, so one reader
 * must see the whole stream in order. The first status it gives ends the loop and closes the
 * stream.
 */
#include "tavik/dispatch/do_stream.hpp"

#include <fmt/format.h>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_run_cmd.hpp"
#include "tavik/dispatch/exit_status.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/headers.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// A run's output line may be long, but not without end.
constexpr std::size_t kDoLineCap = 64 * 1024 * 1024;

// A missing member and one of another type both count as 0, so a score sent as the string "0.9" is
// shown as 0.00.
double number_or_zero(const json::Value& v, std::string_view key) {
    const json::Value* m = find_member(v, key);
    return m && m->is_number() ? m->get<double>() : 0.0;
}

std::string two_decimals(double score) { return fmt::format("{:.2f}", score); }

// The refusal's text: its `message`, else its `error`, else the body itself.
std::string refusal_message(const std::string& body) {
    // A body that is not JSON becomes null, in which neither member is found, so the trimmed body
    // itself is the text.
    const json::Value parsed = [&] {
        auto v = json::parse_value(body);
        return v ? std::move(*v) : json::Value();
    }();
    if (auto m = string_member(parsed, "message")) return *m;
    if (auto e = string_member(parsed, "error")) return *e;
    return std::string(text::trim_white_space(body));
}

}  // namespace

json::Value do_request_body(const DoRunRequest& request) {
    json::Value body = {{"input", request.intent}, {"dryRun", request.dry_run}, {"noCreate", request.no_create}};
    // The optional members are left out rather than sent as null when they are not set.
    if (request.app_id) body["appId"] = *request.app_id;
    if (request.name) body["name"] = *request.name;
    if (request.model && !request.model->empty()) body["model"] = *request.model;
    return body;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (char c : *content_type) {
        const auto b = static_cast<unsigned char>(c);
        // The byte is compared as unsigned: 0xC3 is 195, above the range, and one such byte
        // rejects the whole value.
        if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return false;
    }
    // The search is case-sensitive and accepts the name anywhere in the value, so parameters such
    // as a charset do no harm but "Application/JSON" does not match.
    return content_type->find("application/json") != std::string_view::npos;
}

std::string dry_run_report(const json::Value& body) {
    const std::string tier = string_member(body, "tier").value_or("miss");
    const double score = number_or_zero(body, "score");
    const json::Value* listed = find_member(body, "highCandidates");
    const bool has_list = listed && listed->is_array();
    const std::size_t count = has_list ? listed->size() : 0;
    std::string out;
    // A high tier with fewer than two candidates is reported as one match, taking the name from
    // matchedName and not from the list.
    if (tier == "high" && count < 2) {
        const std::string name = string_member(body, "matchedName").value_or("");
        out += i18n::localize("cli.do.dry_run_high", {{"name", name}, {"score", two_decimals(score)}}) + "\n";
    } else if (tier == "high") {
        out += i18n::localize("cli.do.dry_run_high_multiple") + "\n";
        std::size_t n = 0;
        // Here count is at least 2, which only an array can give, so listed is not null.
        for (const auto& entry : *listed) {
            out += fmt::format("  {}. {}  ({}) [{}]\n", ++n, string_member(entry, "name").value_or("?"),
                               two_decimals(number_or_zero(entry, "score")),
                               string_member(entry, "appId").value_or("?"));
        }
    } else {
        out += i18n::localize("cli.do.dry_run_miss", {{"score", two_decimals(score)}}) + "\n";
    }
    return out;
}

DoEventReader::DoEventReader(term::Sink& out, term::Sink& err) : out_(out), err_(err), lines_(kDoLineCap) {}

void DoEventReader::write(term::Sink& sink, std::string_view bytes) {
    // A closed pipe on one side does not stop the run's report on the other.
    (void)sink.write(bytes);
}

Result<std::optional<int>> DoEventReader::feed(std::string_view bytes) {
    pending_.clear();
    auto fed = lines_.feed(bytes, pending_);
    // Events completed by these bytes are handled before the reader's failure is looked at, so a
    // run that closed in the same piece still gives its status.
    for (const auto& e : pending_)
        if (auto status = event(e.event, e.data)) return status;
    if (!fed) return std::unexpected(std::move(fed.error()));
    return std::optional<int>{};
}

void DoEventReader::progress(const json::Value& data) {
    const std::string phase = string_member(data, "phase").value_or("");
    const std::string name = string_member(data, "name").value_or("");
    // The id is taken in any phase, even one that shows nothing; an empty id never overwrites an
    // earlier one.
    if (auto id = string_member(data, "appId"); id && !id->empty()) state_.last_app_id = std::move(*id);
    const std::string shown_name = term::shown(err_, name);
    if (phase == "creating") {
        state_.generated = true;
        if (!name.empty()) state_.last_name = name;
        write(err_, i18n::localize("cli.do.creating", {{"name", shown_name}}) + "\n");
    } else if (phase == "generating") {
        state_.generated = true;
        write(err_, i18n::localize("cli.do.generating") + "\n");
    } else if (phase == "installing") {
        if (!name.empty()) state_.last_name = name;
        write(err_, i18n::localize("cli.do.installing", {{"name", shown_name}}) + "\n");
    } else if (phase == "running") {
        if (!name.empty()) state_.last_name = name;
        write(err_, i18n::localize("cli.do.running", {{"name", shown_name}}) + "\n");
    }
    // Other phases (the sync before routing, among others) show nothing.
}

void DoEventReader::fix_hint() {
    // The app id is preferred and the name stands in for it; with neither there is nothing to put
    // into the command, so no hint is shown.
    const std::optional<std::string>& id = state_.last_app_id ? state_.last_app_id : state_.last_name;
    if (!id) return;
    write(err_, i18n::localize("cli.do.fix_hint", {{"id", term::shown(err_, *id)}}) + "\n");
}

std::optional<int> DoEventReader::event(std::string_view name, std::string_view data_text) {
    auto parsed = json::parse_value(data_text);
    // Unreadable data becomes an empty object, so a closed or failed event still ends the run,
    // with its default values.
    const json::Value data = parsed ? std::move(*parsed) : json::Value::object();
    if (name == "do_progress") {
        progress(data);
    } else if (name == "gen_delta") {
        // No line break is added: the pieces "import " and "tavik" join into one line, which
        // gen_completed ends.
        if (auto delta = string_member(data, "delta"); delta && !delta->empty()) write(err_, term::shown(err_, *delta));
    } else if (name == "gen_completed") {
        write(err_, "\n");
    } else if (name == "text_delta") {
        // The script's own output: the user's to style, so it is written as it came.
        const std::string text = string_member(data, "text").value_or("");
        // Only the exact text "stderr" selects the error side; a missing or unknown channel goes
        // to out_.
        write(string_member(data, "channel") == "stderr" ? err_ : out_, text + "\n");
    } else if (name == "closed") {
        const std::int64_t code = reply_exit_code(data);
        write(out_, i18n::localize("cli.app.run_closed", {{"code", std::to_string(code)}}) + "\n");
        if (code != 0 && state_.generated) fix_hint();
        // The line above shows the full 64-bit code, while the status comes from its low 32 bits:
        // 4294967298 is printed whole but counts as 2.
        return exit_status_for_code(static_cast<std::int32_t>(code));
    } else if (name == "failed") {
        const std::string message = string_member(data, "message").value_or("execution failed");
        write(err_, i18n::localize("cli.app.run_failed", {{"message", term::shown(err_, message)}}) + "\n");
        if (state_.generated) fix_hint();
        return 1;
    }
    return std::nullopt;
}

asio::awaitable<Result<int>> stream_do_run(std::uint16_t port, DoRunRequest request) {
    static term::StreamSink out(term::Stream::Out);
    static term::StreamSink err(term::Stream::Err);
    auto running = stream_do_run(port, std::move(request), out, err);
    co_return co_await std::move(running);
}

asio::awaitable<Result<int>> stream_do_run(std::uint16_t port, DoRunRequest request, term::Sink& out, term::Sink& err) {
    daemon_client::Request req;
    req.method = "POST";
    req.target = "/api/do";
    req.headers.push_back({"Accept", "text/event-stream"});
    req.body = json::write_compact(do_request_body(request));
    auto opening = daemon_client::open_stream(port, std::move(req));
    CO_TRY_LET(auto stream, co_await std::move(opening));

    // This comes before the content type check because a refusal may be JSON too and would
    // otherwise be shown as a routing report with status 0.
    if (!stream->ok()) {
        auto rest = co_await stream->read_rest();
        // Neutralised with every other error report, when it is shown (app::run_main).
        co_return fail(fmt::format("{} ({})", refusal_message(rest ? *rest : std::string()), stream->status_text()));
    }
    // The reply's header decides, not request.dry_run; a reply without a Content-Type is read as
    // an event stream.
    if (is_json_content_type(text::find_header(stream->headers(), "content-type"))) {
        CO_TRY_LET(std::string body, co_await stream->read_rest());
        auto parsed = json::parse_value(body);
        const std::string report = dry_run_report(parsed ? *parsed : json::Value());
        (void)out.write(term::shown(out, report));
        co_return 0;
    }
    DoEventReader reader(out, err);
    while (true) {
        CO_TRY_LET(auto piece, co_await stream->next_chunk());
        // The stream ended without a closed or failed event, which gives 0 below.
        if (!piece) break;
        auto status = reader.feed(*piece);
        if (!status) {
            stream->close();
            co_return std::unexpected(std::move(status.error()));
        }
        if (*status) {
            stream->close();
            co_return **status;
        }
    }
    co_return 0;
}

}  // namespace tavik::dispatch
