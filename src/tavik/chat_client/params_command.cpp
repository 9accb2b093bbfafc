/*
 * Carries out a `/params` argument: "clear" resets the record, an empty argument lists it, and a
 * key with a value changes one field. Setting goes through two parsers in turn: parse_param_key
 * handles the keys that ParamTargets points at, and set_chat_only is asked only when that reports
 * an unknown key. Both write straight into the caller's record and leave it untouched when they
 * refuse a value. The result code then picks the localized line written to the sink. The listing
 * starts with the lines of format_param_summary and adds the chat-only fields.
 */
#include "tavik/chat_client/params_command.hpp"

#include <algorithm>
#include <array>

#include "tavik/i18n/localize.hpp"
#include "tavik/text/numbers.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace {

// Upper case only, because parse_param_key upper-cases the value before it searches here; a
// lower-case entry would never match.
constexpr std::array<std::string_view, 6> kReasoningEfforts = {"XHIGH", "HIGH", "MEDIUM", "LOW", "MINIMAL", "NONE"};

// The fold compares the key with each name in turn as exact, case-sensitive text, so "Temp" does
// not match "temp".
template <class... Names>
bool is_one_of(std::string_view key, Names... names) {
    return ((key == names) || ...);
}

std::string or_dash(const std::optional<float>& v) { return v ? text::format_float32(*v) : "-"; }
std::string or_dash(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }
std::string or_dash(const std::optional<bool>& v) { return v ? (*v ? "on" : "off") : "-"; }

// Only these lower-case words count; "yes" or "ON" gives nothing, which the caller turns into
// InvalidValue.
std::optional<bool> boolean_word(std::string_view v) {
    if (v == "1" || v == "on" || v == "true") return true;
    if (v == "0" || v == "off" || v == "false") return false;
    return std::nullopt;
}

void say_params(term::Sink& out, const std::string& line) {
    (void)out.write(line + "\n");  // a closed standard output leaves the command nothing to do
}

// The chat-only keys; nothing for a key that is not one of them.
std::optional<ParamKeyResult> set_chat_only(std::string_view key, std::string_view value, records::ChatParams& p) {
    // There is no list of permitted values here: the text given is stored in upper case, so "2k"
    // becomes "2K".
    auto upper = [&](std::optional<std::string>& slot) {
        slot = text::to_upper(value);
        return ParamKeyResult::Set;
    };
    // Takes any slot that a bool can be assigned to, so it serves both the knowledge switch and
    // the optional video_generate_audio. An unknown word returns before the slot is touched.
    auto flag = [&](auto& slot) {
        auto b = boolean_word(value);
        if (!b) return ParamKeyResult::InvalidValue;
        slot = *b;
        return ParamKeyResult::Set;
    };
    if (key == "knowledge") return flag(p.use_knowledge);
    if (is_one_of(key, "image-ratio", "image_ratio")) return upper(p.image_aspect_ratio);
    if (is_one_of(key, "image-size", "image_size")) return upper(p.image_size);
    if (is_one_of(key, "audio-voice", "audio_voice")) return upper(p.audio_voice);
    if (is_one_of(key, "audio-format", "audio_format")) return upper(p.audio_format);
    if (is_one_of(key, "video-ratio", "video_ratio")) return upper(p.video_aspect_ratio);
    if (is_one_of(key, "video-resolution", "video_resolution")) return upper(p.video_resolution);
    if (is_one_of(key, "video-duration", "video_duration")) {
        auto n = text::parse_unsigned32(value);
        if (!n) return ParamKeyResult::InvalidValue;
        // Numbers out of range are pulled in rather than refused: 0 is stored as 1 and 301 as 300.
        p.video_duration = std::clamp<std::uint32_t>(*n, 1, 300);
        return ParamKeyResult::Set;
    }
    if (is_one_of(key, "video-audio", "video_audio")) return flag(p.video_generate_audio);
    return std::nullopt;
}

}  // namespace

// The initialiser is positional, so this order must match the fields of ParamTargets; swapping two
// float members would still compile and send values to the wrong slot. The pointers reach into p
// and are valid only while it lives.
ParamTargets ParamTargets::of(records::ChatParams& p) {
    return ParamTargets{&p.temperature,       &p.nucleus_sampling, &p.maximum_token_count, &p.presence_penalty,
                        &p.frequency_penalty, &p.reasoning_effort, &p.message_window_size};
}

// A slot is assigned only after its value has parsed, so InvalidValue and UnknownKey leave the
// targets as they were. apply_params_command relies on that when it goes on to the chat-only keys.
ParamKeyResult parse_param_key(std::string_view key, std::string_view value, ParamTargets t) {
    auto set_float = [&](std::optional<float>* slot) {
        auto v = text::parse_float32(value);
        if (!v) return ParamKeyResult::InvalidValue;
        *slot = *v;
        return ParamKeyResult::Set;
    };
    if (is_one_of(key, "temperature", "temp")) return set_float(t.temperature);
    if (is_one_of(key, "nucleus", "top-p", "top_p")) return set_float(t.nucleus_sampling);
    if (key == "presence") return set_float(t.presence_penalty);
    if (key == "frequency") return set_float(t.frequency_penalty);
    if (is_one_of(key, "max-tokens", "max_tokens")) {
        auto v = text::parse_unsigned32(value);
        if (!v) return ParamKeyResult::InvalidValue;
        *t.maximum_token_count = *v;
        return ParamKeyResult::Set;
    }
    if (is_one_of(key, "reasoning", "reasoning-effort")) {
        std::string upper = text::to_upper(value);
        if (std::find(kReasoningEfforts.begin(), kReasoningEfforts.end(), upper) == kReasoningEfforts.end())
            return ParamKeyResult::InvalidValue;
        *t.reasoning_effort = std::move(upper);
        return ParamKeyResult::Set;
    }
    if (is_one_of(key, "message-window", "message_window", "window")) {
        // There is no lower limit: 0 is stored as 0, while 500 is stored as 100.
        auto v = text::parse_unsigned32(value);
        if (!v) return ParamKeyResult::InvalidValue;
        *t.message_window_size = std::min<std::uint32_t>(*v, 100);
        return ParamKeyResult::Set;
    }
    return ParamKeyResult::UnknownKey;
}

std::vector<std::string> format_param_summary(std::optional<float> temperature, std::optional<float> nucleus_sampling,
                                              std::optional<std::uint32_t> maximum_token_count,
                                              std::optional<float> presence_penalty,
                                              std::optional<float> frequency_penalty,
                                              const std::optional<std::string>& reasoning_effort,
                                              std::optional<std::uint32_t> message_window_size) {
    return {
        "  temperature=" + or_dash(temperature) + "  nucleus=" + or_dash(nucleus_sampling) +
            "  max-tokens=" + or_dash(maximum_token_count),
        "  presence=" + or_dash(presence_penalty) + "  frequency=" + or_dash(frequency_penalty),
        "  reasoning=" + or_dash(reasoning_effort) + "  message-window=" + or_dash(message_window_size),
    };
}

std::string params_listing(const records::ChatParams& p) {
    std::vector<std::string> lines = format_param_summary(p.temperature, p.nucleus_sampling, p.maximum_token_count,
                                                          p.presence_penalty, p.frequency_penalty, p.reasoning_effort,
                                                          p.message_window_size);
    lines.push_back("  image-ratio=" + or_dash(p.image_aspect_ratio) + "  image-size=" + or_dash(p.image_size));
    lines.push_back("  audio-voice=" + or_dash(p.audio_voice) + "  audio-format=" + or_dash(p.audio_format));
    lines.push_back(
        "  video-ratio=" + or_dash(p.video_aspect_ratio) + "  video-resolution=" + or_dash(p.video_resolution) +
        "  video-duration=" + or_dash(p.video_duration) + "  video-audio=" + or_dash(p.video_generate_audio));
    // The dash stands for an empty tool list; otherwise the names are joined in order, so {"a",
    // "b"} gives "[a, b]".
    std::string tools = "-";
    if (!p.tools.empty()) {
        tools = "[";
        for (std::size_t i = 0; i < p.tools.size(); ++i) tools += (i ? ", " : "") + p.tools[i];
        tools += "]";
    }
    lines.push_back(std::string("  knowledge=") + (p.use_knowledge ? "on" : "off") + "  tools=" + tools);
    std::string body;
    // The separator goes in front of each line but the first, so the body ends without a line
    // feed; say_params adds the last one.
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
    return body;
}

// The order of the tests matters: "clear" must be caught before the split, where it would be a key
// without a value and only earn the usage line.
void apply_params_command(std::string_view argument, records::ChatParams& params, term::Sink& out) {
    if (argument == "clear") {
        records::ChatParams fresh;
        // The tools are moved out before the assignment overwrites params; the other fields fall
        // back to the defaults of a new record.
        fresh.tools = std::move(params.tools);
        params = std::move(fresh);
        say_params(out, i18n::localize("cli.chat.interactive.params_cleared"));
        return;
    }
    if (argument.empty()) {
        // Values may have come from the chat's stored branch.
        std::string body = params_listing(params);
        say_params(out, i18n::localize("cli.chat.interactive.params_listed", {{"body", term::shown(out, body)}}));
        return;
    }
    // Only the first run of white space divides the argument, so a value may contain spaces:
    // "audio_voice  big  nova" gives the value "big  nova".
    auto [key, value] = text::split_first_white_space(argument);
    if (key.empty() || value.empty()) {
        say_params(out, i18n::localize("cli.chat.interactive.params_set_usage"));
        return;
    }
    ParamKeyResult r = parse_param_key(key, value, ParamTargets::of(params));
    if (r == ParamKeyResult::UnknownKey) {
        auto chat_only = set_chat_only(key, value, params);
        if (!chat_only) {
            say_params(out, i18n::localize("cli.chat.interactive.params_unknown_key", {{"key", std::string(key)}}));
            return;
        }
        r = *chat_only;
    }
    // The line repeats the value as typed, not as stored: "window 500" reports 500 although the
    // record holds 100.
    if (r == ParamKeyResult::Set)
        say_params(out, i18n::localize("cli.chat.interactive.params_set_ok",
                                       {{"key", std::string(key)}, {"value", std::string(value)}}));
    else
        say_params(out, i18n::localize("cli.chat.interactive.params_invalid_value",
                                       {{"key", std::string(key)}, {"value", std::string(value)}}));
}

}  // namespace tavik::chat_client
