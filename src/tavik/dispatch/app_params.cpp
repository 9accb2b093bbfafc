/*
 * Collects the generation options of two commands into one value and writes them into a JSON
 * request body. Both from_args overloads copy the shared options through one template and add
 * effort and mode themselves. write_body puts in the model and leaves the other fields to
 * write_body_without_model, so the two bodies cannot drift apart.
 */
#include "tavik/dispatch/app_params.hpp"

#include <cmath>

namespace tavik::dispatch {

namespace {

// JSON has no spelling for infinity or NaN, hence the null.
json::Value float_value(float f) {
    const double d = static_cast<double>(f);
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
}

// Accepts any options type with these member names. Effort and mode are left unset here, and the
// caller must fill them in.
template <class Args>
AppParams params_of(const Args& args) {
    AppParams p;
    p.tools = args.tool;
    p.user_files = args.user_file;
    p.model = args.model;
    p.temperature = args.temperature;
    p.nucleus_sampling = args.nucleus_sampling;
    p.maximum_token_count = args.max_tokens;
    p.presence_penalty = args.presence_penalty;
    p.frequency_penalty = args.frequency_penalty;
    p.message_window_size = args.message_window;
    return p;
}

}  // namespace

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    // Compares ranges and does not call toupper, so the locale has no influence and the bytes of a
    // multi-byte UTF-8 character stay as they are.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

AppParams AppParams::from_args(const cli::app_command::Generate& args) {
    AppParams p = params_of(args);
    p.reasoning_effort = args.effort;
    p.edit_mode = args.mode;
    return p;
}

AppParams AppParams::from_args(const cli::app_command::Discuss& args) {
    AppParams p = params_of(args);
    p.reasoning_effort = args.effort;
    p.edit_mode = args.mode;
    return p;
}

void AppParams::write_body(json::Value& body) const {
    if (model && !model->empty()) body["model"] = *model;
    write_body_without_model(body);
}

void AppParams::write_body_without_model(json::Value& body) const {
    // An empty list leaves the key alone. The optionals below are tested for presence, not value,
    // so a temperature of 0 is still written.
    if (!tools.empty()) body["tools"] = tools;
    if (temperature) body["temperature"] = float_value(*temperature);
    if (nucleus_sampling) body["nucleusSampling"] = float_value(*nucleus_sampling);
    if (maximum_token_count) body["maximumTokenCount"] = *maximum_token_count;
    if (presence_penalty) body["presencePenalty"] = float_value(*presence_penalty);
    if (frequency_penalty) body["frequencyPenalty"] = float_value(*frequency_penalty);
    if (reasoning_effort) body["reasoningEffort"] = ascii_upper(*reasoning_effort);
    if (message_window_size) body["messageWindowSize"] = *message_window_size;
    if (edit_mode) body["editMode"] = ascii_upper(*edit_mode);
}

AppParams AppParams::without_model() const {
    AppParams p = *this;
    p.model.reset();
    p.user_files.clear();
    return p;
}

}  // namespace tavik::dispatch
