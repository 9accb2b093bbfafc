/*
 * Turns a catalogue query into JSON text and URL pairs, both without the unset filters.
 */
#include "tavik/records/cloud_models.hpp"

namespace tavik::records {

std::string ModelListQuery::serialize() const {
    json::Writer w(false);
    // Member order and skipping come from json_record, so editing that list changes the cache key.
    json::write_into(w, *this);
    return w.take();
}

std::vector<std::pair<std::string, std::string>> ModelListQuery::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (model) pairs.emplace_back("model", *model);
    if (free) pairs.emplace_back("free", *free ? "true" : "false");
    if (input_modalities) pairs.emplace_back("inputModalities", *input_modalities);
    if (output_modalities) pairs.emplace_back("outputModalities", *output_modalities);
    // These two have defaults, so even an empty query yields page 1 and size 30.
    pairs.emplace_back("page", std::to_string(page));
    pairs.emplace_back("size", std::to_string(size));
    return pairs;
}

}  // namespace tavik::records
