#include "tavik/dispatch/do_picker.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/i18n/localize.hpp"
#include "tavik/term/raw_mode.hpp"
#include "tavik/term/stdin.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> run_picker(const std::vector<HighCandidate>& candidates, PickerInput& input,
                                                term::Sink& screen, PickerTiming timing) {
    if (candidates.empty()) co_return fail("cancelled");
    const std::size_t n = candidates.size();
    std::size_t selected = 0;
    CO_TRY_VOID(screen.write(render_high_candidates(candidates, selected)));
    term::KeyDecoder keys;
    std::vector<term::PickerKey> pressed;
    while (true) {
        // A lone ESC is told from the start of a sequence by the quiet after it.
        const auto wait = keys.waiting() ? timing.escape_wait : timing.step;
        CO_TRY_LET(auto bytes, co_await input.read(wait));
        pressed.clear();
        if (bytes) {
            keys.feed(*bytes, pressed);
        } else if (keys.waiting()) {
            keys.idle(pressed);
        }
        bool moved = false;
        for (term::PickerKey key : pressed) {
            switch (key) {
            case term::PickerKey::Enter:
                co_return candidates[selected].app_id;
            case term::PickerKey::Cancel:
                co_return fail("cancelled");
            case term::PickerKey::Up:
                selected = selected == 0 ? n - 1 : selected - 1;
                moved = true;
                break;
            case term::PickerKey::Down:
                selected = selected + 1 == n ? 0 : selected + 1;
                moved = true;
                break;
            }
        }
        if (moved) CO_TRY_VOID(screen.write(render_high_candidates(candidates, selected)));
    }
}

asio::awaitable<Result<std::string>> numbered_choice(const std::vector<HighCandidate>& candidates, term::Sink& out,
                                                     term::Sink& err, ChoicePrompt prompt) {
    std::string list = numbered_candidates(candidates);
    (void)out.write(term::shown(out, list));
    const std::string count = std::to_string(candidates.size());
    const std::string question = i18n::localize("cli.do.high_candidates_prompt", {{"count", count}});
    while (true) {
        CO_TRY_LET(auto answer, co_await prompt(question));
        if (!answer) co_return fail("end of input");
        if (auto index = parse_choice(*answer, candidates.size())) co_return candidates[*index].app_id;
        (void)err.write(i18n::localize("cli.do.high_candidates_invalid", {{"count", count}}) + "\n");
    }
}

namespace {

// A console to draw on: both ends are a terminal and its size can be read. A pipe on standard
// input could not be switched to raw mode, so it gets the numbered choice.
bool picker_console() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
}

// The keys of the raw terminal. The line pump reads standard input only while a line is asked
// for, so nothing else reads it during the choice; a line it read ahead is taken first. Waiting
// is a short timer step on the loop: a check without waiting, then the timer, so the loop is
// never held up by a blocking wait.
class TerminalKeys final : public PickerInput {
public:
    asio::awaitable<Result<std::optional<std::string>>> read(std::chrono::milliseconds wait) override {
        auto& pump = term::stdin_pump();
        if (pump.has_buffered()) {
            CO_TRY_LET(term::LineRead ahead, co_await pump.read_line_within(std::chrono::milliseconds(0)));
            if (ahead.status == term::LineStatus::Line) co_return std::optional<std::string>(ahead.text + "\r");
            if (ahead.status == term::LineStatus::End) co_return fail("end of input");
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&in, 1, 0);
            if (ready < 0 && errno != EINTR) co_return fail_errno(errno);
            if (ready > 0) {
                char buf[256];
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n < 0 && errno != EINTR && errno != EAGAIN) co_return fail_errno(errno);
                if (n == 0) co_return fail("end of input");
                if (n > 0) co_return std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return std::optional<std::string>{};
            timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kKeyPollStep));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

private:
    static constexpr std::chrono::milliseconds kKeyPollStep{10};
};

// The numbered choice's question on standard error; the answer trimmed, nothing at the end of
// input.
asio::awaitable<Result<std::optional<std::string>>> prompt_choice_line(std::string prompt) {
    (void)term::write_err(prompt);
    CO_TRY_LET(auto line, co_await term::stdin_pump().read_line());
    if (!line) co_return std::optional<std::string>{};
    if (!text::is_valid_utf8(*line)) co_return fail("stream did not contain valid UTF-8");
    co_return std::optional<std::string>(std::string(text::trim_white_space(*line)));
}

}  // namespace

asio::awaitable<Result<std::string>> pick_high_candidate(const std::vector<HighCandidate>& candidates) {
    static term::StreamSink out(term::Stream::Out);
    static term::StreamSink err(term::Stream::Err);
    if (!picker_console()) {
        auto choosing = numbered_choice(candidates, out, err, prompt_choice_line);
        co_return co_await std::move(choosing);
    }
    CO_TRY_LET(auto screen, term::RawModeGuard::enter());
    TerminalKeys keys;
    auto picking = run_picker(candidates, keys, out);
    Result<std::string> picked = co_await std::move(picking);
    CO_TRY_VOID(screen.restore());
    co_return picked;
}

}  // namespace tavik::dispatch
