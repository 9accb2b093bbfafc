#pragma once
// The chat parameters of a command-line chat session, taken from the `chat` command's options.

#include "tavik/cli/records.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::dispatch {

// Every model parameter of the options, unchanged; the message, model and chat ids are not
// parameters and stay out.
records::ChatParams chat_params_from_args(const cli::ChatArgs& args);

}  // namespace tavik::dispatch
