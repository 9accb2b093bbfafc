/*
 * Copies the chat options into a parameter record and picks the session's model. The choice is
 * split in two: resolve_chat_model gathers the environment and config values and prints the
 * warning, while choose_chat_model decides purely from its arguments, so the precedence can be
 * tested without touching the process.
 */
#include "tavik/chat_client/chat_params.hpp"

#include "tavik/config/default_model.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/env.hpp"

namespace tavik::chat_client {

// Copied field by field, so a parameter added to the options reaches the request only once it has
// a line here.
records::ChatParams chat_params_from_args(const cli::ChatArgs& a) {
    records::ChatParams p;
    p.tools = a.tool;
    p.use_knowledge = a.use_knowledge;
    p.temperature = a.temperature;
    p.nucleus_sampling = a.nucleus_sampling;
    p.maximum_token_count = a.maximum_token_count;
    p.presence_penalty = a.presence_penalty;
    p.frequency_penalty = a.frequency_penalty;
    p.reasoning_effort = a.reasoning_effort;
    p.message_window_size = a.message_window_size;
    p.image_aspect_ratio = a.image_aspect_ratio;
    p.image_size = a.image_size;
    p.audio_voice = a.audio_voice;
    p.audio_format = a.audio_format;
    p.video_aspect_ratio = a.video_aspect_ratio;
    p.video_resolution = a.video_resolution;
    p.video_duration = a.video_duration;
    p.video_generate_audio = a.video_generate_audio;
    return p;
}

// A given -m value is taken as it is, even when empty, while an empty environment or config value
// falls through to the next source. `warning` is assigned only for two or more models and is
// otherwise left alone, so callers pass it in empty.
ModelChoice choose_chat_model(const std::vector<std::string>& models, const std::optional<std::string>& env_model,
                              const std::optional<std::string>& config_model, std::optional<std::string>& warning) {
    std::string id;
    if (!models.empty()) {
        if (models.size() > 1)
            warning = i18n::localize("cli.chat.oneshot.warn_multi_models",
                                     {{"first", term::shown(term::Stream::Err, models.front())}});
        id = models.front();
    } else if (env_model && !env_model->empty()) {
        id = *env_model;
    } else if (config_model && !config_model->empty()) {
        id = *config_model;
    } else {
        id = "default";
    }
    return ModelChoice{id, id};
}

ModelChoice resolve_chat_model(const std::vector<std::string>& models) {
    std::optional<std::string> warning;
    // The environment and the file are only looked at when no -m was given.
    std::optional<std::string> env_model, config_model;
    if (models.empty()) {
        env_model = text::env_text("TAVIK_DEFAULT_MODEL");
        // Follows the precedence above: with a usable environment value the config could not win,
        // so the file is not read.
        if (!env_model || env_model->empty()) config_model = config::config_default_model();
    }
    ModelChoice choice = choose_chat_model(models, env_model, config_model, warning);
    // The warning is advice; a standard error that cannot take it changes nothing of the turn.
    if (warning) (void)term::write_err(*warning + "\n");
    return choice;
}

}  // namespace tavik::chat_client
