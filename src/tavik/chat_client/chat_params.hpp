#pragma once
// The model and the parameters of a command-line chat turn, taken from the `chat` command's
// options, the environment and config.toml.

#include <optional>
#include <string>
#include <vector>

#include "tavik/cli/records.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::chat_client {

// Every model parameter of the options, unchanged; the message, model and chat ids are not
// parameters and stay out.
records::ChatParams chat_params_from_args(const cli::ChatArgs& args);

// The model of a chat session; requests carry only the id, the label is what is shown.
struct ModelChoice {
    std::string id;
    std::string label;
};

// The first `-m` value (with a warning when there are several), else TAVIK_DEFAULT_MODEL when
// not empty, else config.toml's default_model when the file can be read, else "default".
// `warning` receives the multi-model warning line, when there is one.
ModelChoice choose_chat_model(const std::vector<std::string>& models, const std::optional<std::string>& env_model,
                              const std::optional<std::string>& config_model, std::optional<std::string>& warning);
// The same from the process's environment and config.toml; the warning goes to standard error.
ModelChoice resolve_chat_model(const std::vector<std::string>& models);

}  // namespace tavik::chat_client
