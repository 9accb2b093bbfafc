/*
 * Adds the chat options that are set to a request body owned by the caller. Each setter skips an
 * absent value, so the key is left out rather than sent as null, and whatever the body already
 * held under it stays.
 */
#include "tavik/records/cloud_chat.hpp"

#include <cmath>

namespace tavik::records {

namespace {

void set_float(json::Value& body, const char* key, const std::optional<float>& v) {
    if (!v) return;
    double d = static_cast<double>(*v);
    // JSON has no NaN or infinity, so such a value is sent as null. Widening keeps the float's
    // exact value: 0.1f becomes about 0.10000000149, not 0.1.
    body[key] = std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
}
void set_u32(json::Value& body, const char* key, const std::optional<std::uint32_t>& v) {
    if (v) body[key] = static_cast<std::uint64_t>(*v);
}
void set_text(json::Value& body, const char* key, const std::optional<std::string>& v) {
    if (v) body[key] = *v;
}

}  // namespace

void ChatParams::write_body(json::Value& body) const {
    if (!tools.empty()) {
        json::Value list = json::Value::array();
        for (const auto& t : tools) list.push_back(t);
        body["tools"] = std::move(list);
    }
    if (use_knowledge) body["useKnowledge"] = true;
    set_float(body, "temperature", temperature);
    set_float(body, "nucleusSampling", nucleus_sampling);
    set_u32(body, "maximumTokenCount", maximum_token_count);
    set_float(body, "presencePenalty", presence_penalty);
    set_float(body, "frequencyPenalty", frequency_penalty);
    set_text(body, "reasoningEffort", reasoning_effort);
    set_u32(body, "messageWindowSize", message_window_size);
    set_text(body, "imageAspectRatio", image_aspect_ratio);
    set_text(body, "imageSize", image_size);
    set_text(body, "audioVoice", audio_voice);
    set_text(body, "audioFormat", audio_format);
    set_text(body, "videoAspectRatio", video_aspect_ratio);
    set_text(body, "videoResolution", video_resolution);
    set_u32(body, "videoDuration", video_duration);
    // Tests for presence and then writes the value, so an explicit false is sent too.
    if (video_generate_audio) body["videoGenerateAudio"] = *video_generate_audio;
}

}  // namespace tavik::records
