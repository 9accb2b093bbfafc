/*
 * Copies the model parameters of the chat options into the record used for requests, one field at
 * a time. Nothing is checked or given a default here, and a new option reaches the record only
 * once it has a line of its own.
 */
#include "tavik/dispatch/chat_params.hpp"

namespace tavik::dispatch {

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

}  // namespace tavik::dispatch
