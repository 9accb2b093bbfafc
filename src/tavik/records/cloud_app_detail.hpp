#pragma once
// The version id and the code of an app as the cloud's app records carry them. A record holds
// them flat ("currentVersionId", "versionId", "content", "currentContent") or nested in a
// "currentVersion" object, and each reader has its own order of places to look: the orders are
// the named lookups below, and a reader keeps the one it has always used.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "tavik/json/value.hpp"

namespace tavik::records {

// A place where an app record may hold its version id.
enum class VersionField {
    CurrentVersionId,  // "currentVersionId"
    VersionId,         // "versionId"
    CurrentVersion,    // "id" of a "currentVersion" object
};

// What the value found at the first place that is there gives.
enum class VersionText {
    // Its json::display_text; "" or "null" (a null value too) means no version.
    Display,
    // Its json::display_text; a null value is passed over for the next place, "" means no version.
    DisplayPassingNull,
    // A string as it is, an integer of the signed 64-bit range in decimal; anything else, "" or
    // "null" means no version.
    StringOrInteger,
};

struct VersionLookup {
    std::array<VersionField, 3> fields{};
    std::size_t count = 0;  // the places looked at: the first `count` of `fields`, in order
    VersionText text = VersionText::Display;
};

// `tavik app run` syncing an app from its detail.
inline constexpr VersionLookup kSyncVersion{
    {VersionField::CurrentVersionId, VersionField::VersionId, VersionField::CurrentVersion}, 3, VersionText::Display};
// `tavik app show`.
inline constexpr VersionLookup kShowVersion{
    {VersionField::CurrentVersionId, VersionField::CurrentVersion, VersionField::VersionId}, 3, VersionText::Display};
// A version snapshot, as `tavik app run` compares it with the installed version.
inline constexpr VersionLookup kSnapshotVersion{{VersionField::CurrentVersionId}, 1, VersionText::Display};
// The preflight pass, for the snapshots and the details it reads.
inline constexpr VersionLookup kPreflightVersion{
    {VersionField::CurrentVersionId, VersionField::VersionId}, 2, VersionText::DisplayPassingNull};
// The detail of an app created for an intent.
inline constexpr VersionLookup kNewAppVersion{
    {VersionField::CurrentVersionId, VersionField::VersionId, VersionField::CurrentVersion},
    3,
    VersionText::StringOrInteger};
// The same in the preflight stream, which never takes "versionId".
inline constexpr VersionLookup kNewAppCurrentVersion{
    {VersionField::CurrentVersionId, VersionField::CurrentVersion}, 2, VersionText::StringOrInteger};

// Where an app record's code is looked for.
enum class ContentLookup {
    // "currentContent" when it is a string (the cloud's app detail).
    CurrentContent,
    // "content" when the record has that member, else the "content" of its "currentVersion"
    // object; a string in either place (the daemon's detail reply, as `tavik app run` reads it).
    ContentOrCurrentVersion,
};

// The version id `lookup` finds in `app`; nothing when it finds none (or `app` is no object).
std::optional<std::string> app_version_id(const json::Value& app, const VersionLookup& lookup);
// The code `lookup` finds in `app`.
std::optional<std::string> app_content(const json::Value& app, ContentLookup lookup);

// An id as the cloud sends it: a JSON string as it is, an integer of the signed 64-bit range in
// decimal; nothing for anything else.
std::optional<std::string> string_or_integer_id(const json::Value& v);

}  // namespace tavik::records
