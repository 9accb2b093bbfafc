#pragma once
// `/params`: shows, sets and clears the model parameters of the session. `parse_param_key` and
// `format_param_summary` are the part shared with the app discussion, which keeps a parameter
// record of its own and points `ParamTargets` at it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/records/cloud_chat.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

enum class ParamKeyResult { Set, InvalidValue, UnknownKey };

// The seven slots `parse_param_key` may write; every pointer is set.
struct ParamTargets {
    std::optional<float>* temperature;
    std::optional<float>* nucleus_sampling;
    std::optional<std::uint32_t>* maximum_token_count;
    std::optional<float>* presence_penalty;
    std::optional<float>* frequency_penalty;
    std::optional<std::string>* reasoning_effort;
    std::optional<std::uint32_t>* message_window_size;

    static ParamTargets of(records::ChatParams& params);
};

// temperature|temp, nucleus|top-p|top_p, max-tokens|max_tokens, presence, frequency,
// reasoning|reasoning-effort (upper-cased, one of XHIGH HIGH MEDIUM LOW MINIMAL NONE),
// message-window|message_window|window (above 100 stored as 100). Keys are case-sensitive.
ParamKeyResult parse_param_key(std::string_view key, std::string_view value, ParamTargets targets);

// "  temperature={}  nucleus={}  max-tokens={}", "  presence={}  frequency={}",
// "  reasoning={}  message-window={}"; "-" for an absent value, floats shortest.
std::vector<std::string> format_param_summary(std::optional<float> temperature, std::optional<float> nucleus_sampling,
                                              std::optional<std::uint32_t> maximum_token_count,
                                              std::optional<float> presence_penalty,
                                              std::optional<float> frequency_penalty,
                                              const std::optional<std::string>& reasoning_effort,
                                              std::optional<std::uint32_t> message_window_size);

// The seven lines of the `/params` listing, joined by line feeds.
std::string params_listing(const records::ChatParams& params);

// The whole command on its argument (already trimmed); its lines go to `out`.
void apply_params_command(std::string_view argument, records::ChatParams& params, term::Sink& out);

}  // namespace tavik::chat_client
