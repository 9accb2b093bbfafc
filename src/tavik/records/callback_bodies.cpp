/*
 * Reads an event tag through the names listed in json_enum.
 */
#include "tavik/records/callback_bodies.hpp"

namespace tavik::records {

Result<SystemEventKind> match_system_event_kind(const json::Value& tag) {
    return json::from_value<SystemEventKind>(tag);
}

}  // namespace tavik::records
