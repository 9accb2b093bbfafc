#pragma once
// Choosing one of the apps that matched an intent with a high score: a full-screen picker (Up,
// Down, Enter; Esc, c or q cancel) when standard input and output are a terminal, else a
// numbered list answered on standard input.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/dispatch/high_candidates.hpp"
#include "tavik/error.hpp"
#include "tavik/term/keys.hpp"
#include "tavik/term/out.hpp"

namespace tavik::dispatch {

// Where the picker's key bytes come from.
class PickerInput {
public:
    virtual ~PickerInput() = default;
    // The bytes typed so far, or those that arrive within `wait`; nothing when none came. The end
    // of input and a read failure are errors.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> read(std::chrono::milliseconds wait) = 0;
};

struct PickerTiming {
    std::chrono::milliseconds step{100};                        // one wait for a key
    std::chrono::milliseconds escape_wait = term::kEscapeWait;  // after a lone ESC
};

// The choice on a terminal already in raw mode: draws on `screen`, reads keys from `input`. Gives
// the chosen candidate's appId, or the error "cancelled".
boost::asio::awaitable<Result<std::string>> run_picker(const std::vector<HighCandidate>& candidates, PickerInput& input,
                                                       term::Sink& screen, PickerTiming timing = {});

// One line of standard input after a prompt: the answer trimmed, or nothing at the end of input.
using ChoicePrompt = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>(std::string prompt)>;

// The numbered choice: the list on `out`, then the prompt until an answer names a candidate. The
// end of input ends it with the error "end of input" rather than asking again for ever.
boost::asio::awaitable<Result<std::string>> numbered_choice(const std::vector<HighCandidate>& candidates,
                                                            term::Sink& out, term::Sink& err, ChoicePrompt prompt);

// The whole choice: the picker when standard input and output are a terminal whose size can be
// read, else the numbered choice.
boost::asio::awaitable<Result<std::string>> pick_high_candidate(const std::vector<HighCandidate>& candidates);

}  // namespace tavik::dispatch
