#pragma once
// The generation parameters of `app generate` and `app discuss`, and how they go into a turn
// body: only set fields are written; edit mode and reasoning effort are stored as given and
// upper-cased (ASCII) when written; a 32-bit float is written as its 64-bit widening (0.7 as
// 0.699999988079071), a value that is not finite as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavik/cli/records.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

struct AppParams {
    std::vector<std::string> tools;
    std::vector<std::string> user_files;  // uploaded before the turn, never written
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> edit_mode;
    std::optional<float> temperature;
    std::optional<float> nucleus_sampling;
    std::optional<std::uint32_t> maximum_token_count;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    std::optional<std::uint32_t> message_window_size;

    static AppParams from_args(const cli::app_command::Generate& args);
    static AppParams from_args(const cli::app_command::Discuss& args);

    // Inserts model, tools, temperature, nucleusSampling, maximumTokenCount, presencePenalty,
    // frequencyPenalty, reasoningEffort, messageWindowSize and editMode, those that are set,
    // replacing keys already there. The model only when it is not empty.
    void write_body(json::Value& body) const;
    // The same without the model, which the discuss session writes itself.
    void write_body_without_model(json::Value& body) const;
    // A copy without the model and the user-file paths.
    AppParams without_model() const;

    bool operator==(const AppParams&) const = default;
};

std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace tavik::dispatch
