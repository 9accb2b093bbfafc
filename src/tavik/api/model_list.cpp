/*
 * Produces one page of the model list, from the cache, the cloud or an environment variable, in
 * one reply shape. The handler parses the query string and calls list_models, which normalises the
 * parameters first, because the cache key, the cloud request and the fallback all use the
 * normalised form. A cached page is returned at once; otherwise the cloud is asked if there is a
 * client, and a missing client or failed call leads to the fallback. Only pages fetched from the
 * cloud enter the cache.
 */
#include "tavik/api/model_list.hpp"

#include <algorithm>
#include <cstdlib>

#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik::http::model";
constexpr std::string_view kSeedTarget = "tavik::seed::model";
constexpr std::string_view kPath = "/kelm/tavik/scope/model/name/list";

json::Value model_entry(std::string id, std::string label, bool free, const std::vector<std::string>& in,
                        const std::vector<std::string>& out) {
    json::Value e = json::Value::object();
    e["id"] = std::move(id);
    e["label"] = std::move(label);
    e["free"] = free;
    e["inputModalities"] = in;
    e["outputModalities"] = out;
    return e;
}

}  // namespace

records::ModelListQuery normalize_model_query(const records::ListModelsParams& p) {
    records::ModelListQuery q;
    // Page 0 is raised to 1 because pages count from 1 here; the fallback's offset subtracts 1
    // from the page.
    q.page = std::max<std::uint32_t>(p.page.value_or(1), 1);
    q.size = std::clamp<std::uint32_t>(p.size.value_or(30), 1, 200);
    q.model = text::trim_white_space_or_none(p.q);
    q.free = p.free;
    q.input_modalities = text::trim_white_space_or_none(p.input_modalities);
    q.output_modalities = text::trim_white_space_or_none(p.output_modalities);
    return q;
}

json::Value models_reply_from_page(const records::Page<records::ModelInfo>& page) {
    json::Value models = json::Value::array();
    for (const auto& m : page.content)
        models.push_back(
            model_entry(m.model, m.name.empty() ? m.model : m.name, m.free, m.input_modalities, m.output_modalities));
    json::Value reply = json::Value::object();
    reply["models"] = std::move(models);
    reply["total"] = page.total_elements;
    reply["totalPages"] = page.total_pages;
    // A page number of 0 is reported as 1, in line with the numbering used for requests.
    reply["page"] = page.number == 0 ? 1u : page.number;
    reply["size"] = page.size;
    reply["last"] = page.last;
    reply["source"] = "seed";
    return reply;
}

// Page and size must both be at least 1, which normalize_model_query ensures: page 0 would wrap in
// page - 1, and size 0 would divide by zero in the page count.
json::Value fallback_models_reply_from(std::optional<std::string_view> variable, std::uint32_t page, std::uint32_t size,
                                       const std::optional<std::string>& search) {
    std::vector<std::string> entries;
    if (variable) {
        std::optional<std::string> needle;
        // Both sides are lowered, so the search finds a substring whatever its case: "GP" matches
        // "my-gpt".
        if (search) needle = text::to_lower(*search);
        std::string_view rest = *variable;
        for (;;) {
            // Without a further comma, substr takes all that is left and the loop ends after that
            // piece. Blank pieces are skipped, so " a, ,b" gives a and b; duplicates are kept, in
            // the order of the variable.
            std::size_t comma = rest.find(',');
            std::string_view piece = text::trim_white_space(rest.substr(0, comma));
            if (!piece.empty() && (!needle || text::to_lower(piece).find(*needle) != std::string::npos))
                entries.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const std::uint64_t total = entries.size();
    // The products are computed in 64 bits, since size times a large page number can exceed 32.
    // With 5 entries and size 2, page 3 runs from 4 to 5 and holds one entry; page 4 would start
    // at 6, past the end of 5, so the loop does not run and models is empty.
    const std::uint64_t start = std::uint64_t{size} * (page - 1);
    const std::uint64_t end = std::min<std::uint64_t>(total, std::uint64_t{size} * page);
    json::Value models = json::Value::array();
    for (std::uint64_t i = start; i < end; ++i) models.push_back(model_entry(entries[i], entries[i], false, {}, {}));
    // Rounds up: 5 entries of size 2 give (5 + 1) / 2 = 3 pages. No entries give 0, which is
    // reported as 1 below.
    std::uint64_t pages = (total + size - 1) / size;
    json::Value reply = json::Value::object();
    reply["models"] = std::move(models);
    reply["total"] = total;
    reply["totalPages"] = pages == 0 ? 1 : pages;
    reply["page"] = page;
    reply["size"] = size;
    // Also true for pages past the end and for an empty list, so a client that reads on until last
    // is set will stop.
    reply["last"] = std::uint64_t{size} * page >= total;
    reply["source"] = "fallback";
    return reply;
}

json::Value fallback_models_reply(std::uint32_t page, std::uint32_t size, const std::optional<std::string>& search) {
    const char* v = std::getenv("TAVIK_AVAILABLE_MODELS");
    std::optional<std::string_view> variable;
    // Text that is not valid UTF-8 is treated as if the variable were unset, which gives an empty
    // list.
    if (v && text::is_valid_utf8(v)) variable = v;
    return fallback_models_reply_from(variable, page, size, search);
}

asio::awaitable<json::Value> list_models(std::shared_ptr<state::AppState> state, records::ListModelsParams params) {
    records::ModelListQuery query = normalize_model_query(params);
    std::string key = query.serialize();

    // The cache is asked before the client, so a cached page is served even when no client is set.
    if (auto cached = state->model_cache().lookup(key)) co_return models_reply_from_page(*cached);

    auto client = state->model_client().get();
    if (!client) {
        TLOG_WARN(kTarget, "seed model client not initialized (not logged in), using env fallback");
        co_return fallback_models_reply(query.page, query.size, query.model);
    }

    TLOG_DEBUG(kSeedTarget, "Fetching scope model name list", {"model", text::debug_option(query.model)},
               {"free", query.free ? (*query.free ? "Some(true)" : "Some(false)") : "None"}, {"page", query.page},
               {"size", query.size});
    auto page = co_await client->get_query<records::Page<records::ModelInfo>>(kPath, query.query_pairs());
    // The fallback reply is not stored, so the next request with this query tries the cloud again.
    if (!page) {
        TLOG_WARN(kTarget, "seed model list failed, falling back to env", {"error", page.error().display()});
        co_return fallback_models_reply(query.page, query.size, query.model);
    }
    // The reply has to be built before the next line moves the page into the cache.
    json::Value reply = models_reply_from_page(*page);
    state->model_cache().store(key, std::move(*page));
    co_return reply;
}

http::Handler model_list_handler(std::shared_ptr<state::AppState> state) {
    // The coroutine reads state through this closure, so the handler must outlive the responses it
    // is still producing. list_models gets its own shared copy.
    return [state](http::Request& req) -> asio::awaitable<http::Response> {
        auto params = json::read_query<records::ListModelsParams>(req.query);
        if (!params)
            co_return http::Response::text(400, "Failed to deserialize query string: " + params.error().text());
        json::Value reply = co_await list_models(state, std::move(*params));
        co_return http::Response::json(200, json::write(reply));
    };
}

}  // namespace tavik::api
