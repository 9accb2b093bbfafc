#pragma once
// Query strings that routes of more than one area read, by the adapters of extract.hpp: keys are
// camelCase and matched exactly, unknown keys skipped.

#include <cstdint>
#include <optional>
#include <string>

#include "tavik/json/record.hpp"

namespace tavik::api {

struct IdQuery {
    std::optional<std::string> id;
};
constexpr auto json_record(json::tag<IdQuery>) {
    return json::record<IdQuery>("IdQuery", json::optional<&IdQuery::id>("id"));
}

struct MessageIdQuery {
    std::int64_t message_id = 0;
};
constexpr auto json_record(json::tag<MessageIdQuery>) {
    return json::record<MessageIdQuery>("MessageIdQuery", json::required<&MessageIdQuery::message_id>("messageId"));
}

}  // namespace tavik::api
