#pragma once
// Asking for a value the command line left out: the prompt on standard error without a line
// break, one line read from standard input.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::dispatch {

// One line of standard input as typed (its line feed dropped); "" at the end of input. For the
// y/N questions, which read synchronously.
Result<std::string> read_answer_line();

// The answer with white space trimmed at both ends; "" at the end of input. A read error or a
// line that is not UTF-8 is an error.
boost::asio::awaitable<Result<std::string>> read_line_prompt(std::string_view prompt);
// As above; an empty answer fails with the `required` text.
boost::asio::awaitable<Result<std::string>> prompt_required(std::string_view prompt, std::string_view required);

// As above; nothing for an empty answer.
boost::asio::awaitable<Result<std::optional<std::string>>> prompt_optional(std::string_view prompt);

}  // namespace tavik::dispatch
