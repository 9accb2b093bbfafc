#pragma once
// The arguments of the frontend tools a chat reply may ask the client to run, read from the
// call's arguments text. Every member may be missing; texts and integers may also be null, while
// a null list or boolean is a reading error. Other keys are ignored, a repeated one is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavik/json/record.hpp"

namespace tavik::records {

struct GeolocationArgs {
    bool enable_high_accuracy = false;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> maximum_age_ms;
    bool operator==(const GeolocationArgs&) const = default;
};
constexpr auto json_record(json::tag<GeolocationArgs>) {
    using json::Absent;
    return json::record<GeolocationArgs>(
        "GeolocationArgs", json::defaulted<&GeolocationArgs::enable_high_accuracy>("enableHighAccuracy"),
        json::optional<&GeolocationArgs::timeout_ms>("timeoutMs", Absent::Skip),
        json::optional<&GeolocationArgs::maximum_age_ms>("maximumAgeMs", Absent::Skip));
}

struct VoiceInputArgs {
    std::optional<std::string> language_code;
    std::optional<std::string> prompt;
    std::optional<std::uint64_t> max_duration_ms;
    bool operator==(const VoiceInputArgs&) const = default;
};
constexpr auto json_record(json::tag<VoiceInputArgs>) {
    using json::Absent;
    return json::record<VoiceInputArgs>(
        "VoiceInputArgs", json::optional<&VoiceInputArgs::language_code>("languageCode", Absent::Skip),
        json::optional<&VoiceInputArgs::prompt>("prompt", Absent::Skip),
        json::optional<&VoiceInputArgs::max_duration_ms>("maxDurationMs", Absent::Skip));
}

struct FileReadArgs {
    std::optional<std::string> prompt;
    bool multiple = false;
    std::vector<std::string> accept_mime_types;
    std::vector<std::string> accept_extensions;
    bool operator==(const FileReadArgs&) const = default;
};
constexpr auto json_record(json::tag<FileReadArgs>) {
    using json::Absent;
    return json::record<FileReadArgs>("FileReadArgs", json::optional<&FileReadArgs::prompt>("prompt", Absent::Skip),
                                      json::defaulted<&FileReadArgs::multiple>("multiple"),
                                      json::defaulted<&FileReadArgs::accept_mime_types>("acceptMimeTypes"),
                                      json::defaulted<&FileReadArgs::accept_extensions>("acceptExtensions"));
}

}  // namespace tavik::records
