#pragma once
// The model catalogue:
//   ModelInfo         one model as the cloud describes it (read from a Page's `content`)
//   ModelListQuery    the catalogue search sent to the cloud: URL query pairs, and its compact
//                     JSON text, which keys the model list cache
//   ListModelsParams  the query string of GET /api/models/list

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavik/json/record.hpp"

namespace tavik::records {

struct ModelInfo {
    std::string model;
    std::string name;
    bool free = false;
    std::vector<std::string> input_modalities = {};
    std::vector<std::string> output_modalities = {};
    bool operator==(const ModelInfo&) const = default;
};
constexpr auto json_record(json::tag<ModelInfo>) {
    return json::record<ModelInfo>("ModelInfo", json::required<&ModelInfo::model>("model"),
                                   json::required<&ModelInfo::name>("name"), json::defaulted<&ModelInfo::free>("free"),
                                   json::defaulted<&ModelInfo::input_modalities>("inputModalities"),
                                   json::defaulted<&ModelInfo::output_modalities>("outputModalities"));
}

struct ModelListQuery {
    std::optional<std::string> model;
    std::optional<bool> free;
    std::optional<std::string> input_modalities;
    std::optional<std::string> output_modalities;
    std::uint32_t page = 1;
    std::uint32_t size = 30;
    bool operator==(const ModelListQuery&) const = default;

    // Compact JSON, members in declaration order, absent members left out.
    std::string serialize() const;
    // (key, value) pairs in declaration order: texts as they are, booleans "true"/"false",
    // numbers in decimal (not yet form-encoded).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
};
constexpr auto json_record(json::tag<ModelListQuery>) {
    using Q = ModelListQuery;
    return json::record<Q>("ModelListQuery", json::optional<&Q::model>("model", json::Absent::Skip),
                           json::optional<&Q::free>("free", json::Absent::Skip),
                           json::optional<&Q::input_modalities>("inputModalities", json::Absent::Skip),
                           json::optional<&Q::output_modalities>("outputModalities", json::Absent::Skip),
                           json::required<&Q::page>("page"), json::required<&Q::size>("size"));
}

struct ListModelsParams {
    std::optional<std::string> q;
    std::optional<bool> free;
    std::optional<std::string> input_modalities;
    std::optional<std::string> output_modalities;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> size;
    bool operator==(const ListModelsParams&) const = default;
};
constexpr auto json_record(json::tag<ListModelsParams>) {
    using P = ListModelsParams;
    return json::record<P>("ListModelsParams", json::optional_defaulted<&P::q>("q"),
                           json::optional_defaulted<&P::free>("free"),
                           json::optional_defaulted<&P::input_modalities>("inputModalities"),
                           json::optional_defaulted<&P::output_modalities>("outputModalities"),
                           json::optional_defaulted<&P::page>("page"), json::optional_defaulted<&P::size>("size"));
}

}  // namespace tavik::records
