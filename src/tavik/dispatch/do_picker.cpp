#include "tavik/dispatch/do_picker.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "tavik/dispatch/prompt.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/raw_mode.hpp"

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
    (void)out.write(out.terminal() ? term::neutralise(list) : list);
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

asio::awaitable<Result<std::optional<std::string>>> prompt_choice_line(std::string prompt) {
    CO_TRY_LET(std::string answer, co_await read_line_prompt(prompt));
    co_return std::optional<std::string>(std::move(answer));
}

}  // namespace

asio::awaitable<Result<std::string>> pick_high_candidate(const std::vector<HighCandidate>& candidates) {
    static term::StreamSink out(term::Stream::Out);
    static term::StreamSink err(term::Stream::Err);
    (void)picker_console();
    auto choosing = numbered_choice(candidates, out, err, prompt_choice_line);
    co_return co_await std::move(choosing);
}

}  // namespace tavik::dispatch
