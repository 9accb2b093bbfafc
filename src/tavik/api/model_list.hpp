#pragma once
// GET /api/models/list: one page of the model catalogue. Signed in, the page comes from the
// cloud (kept 60 s per normalised query); signed out or when the cloud call fails, from the
// comma-separated TAVIK_AVAILABLE_MODELS. The reply always has status 200 and says which way it
// came in `source` ("seed" or "fallback").

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/records/cloud_models.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::api {

// Page at least 1; size 30 when absent, then bounded to 1..200; filters trimmed, empty = absent.
records::ModelListQuery normalize_model_query(const records::ListModelsParams& params);

json::Value models_reply_from_page(const records::Page<records::ModelInfo>& page);
// From the variable's value (nullopt: unset or not valid Unicode).
json::Value fallback_models_reply_from(std::optional<std::string_view> variable, std::uint32_t page, std::uint32_t size,
                                       const std::optional<std::string>& search);
// Reads TAVIK_AVAILABLE_MODELS now.
json::Value fallback_models_reply(std::uint32_t page, std::uint32_t size, const std::optional<std::string>& search);

boost::asio::awaitable<json::Value> list_models(std::shared_ptr<state::AppState> state,
                                                records::ListModelsParams params);

// The route's handler: reads the query string (400 with the extraction text when it does not
// read) and answers list_models' reply.
http::Handler model_list_handler(std::shared_ptr<state::AppState> state);

}  // namespace tavik::api
