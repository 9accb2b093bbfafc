/*
 * Finds an app's version id and code in JSON records that keep them in different places.
 * app_version_id tries the lookup's places in order, and the first member present normally settles
 * the answer, even when its value is unusable. app_content follows the same rule for the code, and
 * both reach members through the one helper that treats a non-object as having none.
 */
#include "tavik/records/cloud_app_detail.hpp"

#include <cstdint>
#include <limits>

#include "tavik/json/writer.hpp"

namespace tavik::records {

namespace {

// The pointer refers into `v`, so it is good only while `v` lives unchanged.
const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const json::Value* field(const json::Value& app, VersionField f) {
    switch (f) {
    case VersionField::CurrentVersionId:
        return member(app, "currentVersionId");
    case VersionField::VersionId:
        return member(app, "versionId");
    case VersionField::CurrentVersion:
        if (const json::Value* current = member(app, "currentVersion")) return member(*current, "id");
        return nullptr;
    }
    return nullptr;
}

std::optional<std::string> usable(std::optional<std::string> text, bool null_text_counts) {
    if (!text || text->empty() || (!null_text_counts && *text == "null")) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> string_or_integer_id(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still passes; 9223372036854775808 gives nothing.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::to_string(u);
    }
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> app_version_id(const json::Value& app, const VersionLookup& lookup) {
    for (std::size_t i = 0; i < lookup.count && i < lookup.fields.size(); ++i) {
        const json::Value* found = field(app, lookup.fields[i]);
        if (!found) continue;
        switch (lookup.text) {
        case VersionText::Display:
            return usable(json::display_text(*found), false);
        case VersionText::DisplayPassingNull:
            // This continues the for loop, not the switch. With {"currentVersionId": null,
            // "versionId": "v7"}, kPreflightVersion moves on to "versionId", while kSyncVersion
            // stops at the null and finds no version.
            if (found->is_null()) continue;
            return usable(json::display_text(*found), true);
        case VersionText::StringOrInteger:
            return usable(string_or_integer_id(*found), false);
        }
    }
    return std::nullopt;
}

std::optional<std::string> app_content(const json::Value& app, ContentLookup lookup) {
    const json::Value* found = nullptr;
    if (lookup == ContentLookup::CurrentContent) {
        found = member(app, "currentContent");
    } else if (!(found = member(app, "content"))) {
        if (const json::Value* current = member(app, "currentVersion")) found = member(*current, "content");
    }
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace tavik::records
