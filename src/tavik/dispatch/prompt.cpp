/*
 * Asks for one value and turns the line that comes back into an answer. The asynchronous prompts
 * share read_line_prompt, which writes the prompt, awaits a line and has answer_text check and
 * trim it; the two wrappers differ only in what an empty answer becomes.
 */
#include "tavik/dispatch/prompt.hpp"

#include <cstdio>

#include "tavik/term/input.hpp"
#include "tavik/term/stdin.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

// The command waits for its user here and has nothing else to run meanwhile, so the blocking
// read holds up no other work.
Result<std::string> read_answer_line() { return term::read_input_line(); }

namespace {

Result<std::string> answer_text(Result<std::optional<std::string>> line) {
    if (!line) return std::unexpected(std::move(line.error()));
    // End of input arrives as a result without a line. It becomes "", so callers cannot tell it
    // from a blank line.
    if (!*line) return std::string();
    if (!text::is_valid_utf8(**line)) return fail("stream did not contain valid UTF-8");
    return std::string(text::trim_white_space(**line));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> read_line_prompt(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    // Without a line break nothing else would push the prompt out of a buffered stream before the
    // wait.
    std::fflush(stderr);
    co_return answer_text(co_await term::stdin_pump().read_line());
}

boost::asio::awaitable<Result<std::string>> prompt_required(std::string_view prompt, std::string_view required) {
    CO_TRY_LET(std::string answer, co_await read_line_prompt(prompt));
    // A line of white space alone ends up here too, as it is trimmed to "".
    if (answer.empty()) co_return fail(std::string(required));
    co_return answer;
}

boost::asio::awaitable<Result<std::optional<std::string>>> prompt_optional(std::string_view prompt) {
    CO_TRY_LET(std::string answer, co_await read_line_prompt(prompt));
    if (answer.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(answer));
}

}  // namespace tavik::dispatch
