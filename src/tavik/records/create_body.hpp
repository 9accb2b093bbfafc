#pragma once
// CreateBody: the body of the app creation request, free-form: it holds every member of the
// object (any key, any JSON value); the handler builds its cloud request from that object.

#include "tavik/json/record.hpp"

namespace tavik::records {

struct CreateBody {
    json::Value members = json::Value::object();
};
constexpr std::string_view json_free_form(json::tag<CreateBody>) { return "CreateBody"; }

}  // namespace tavik::records
