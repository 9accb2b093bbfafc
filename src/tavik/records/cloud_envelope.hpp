#pragma once
// The cloud REST API's reply envelope and its two paged lists.
//
//   Resp<T>         {requestId, success, timestamp, data, errorCode, errorMessage}; `success` is
//                   required, the rest optional (missing and null both absent). `data` is read
//                   as T in the same pass whatever `success` says.
//   into_data(resp) the one rule that turns a read envelope into T or a failure:
//                   success false -> "seed API error: code=Some(\"E1\") msg=None",
//                   success true without data -> "Empty data field".
//   Page<T>         the model catalogue's page (unsigned counts, `content` required).
//   SpringPage<T>   the folder and chat reference lists' page (signed counts, all defaulted).
//
//     auto resp = json::read<records::Resp<records::Page<records::ModelInfo>>>(body);
//     if (resp) auto page = records::into_data(std::move(*resp));

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"

namespace tavik::records {

template <class T>
struct Resp {
    std::optional<std::string> request_id;
    bool success = false;
    std::optional<std::int64_t> timestamp;
    std::optional<T> data;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};
template <class T>
constexpr auto json_record(json::tag<Resp<T>>) {
    // The service sends objects. The array form is read as well: its optional members have no
    // defaults, so an array must give all six (null for an absent one).
    return json::record<Resp<T>>(
        "Resp", json::optional<&Resp<T>::request_id>("requestId"), json::required<&Resp<T>::success>("success"),
        json::optional<&Resp<T>::timestamp>("timestamp"), json::optional<&Resp<T>::data>("data"),
        json::optional<&Resp<T>::error_code>("errorCode"), json::optional<&Resp<T>::error_message>("errorMessage"));
}

// "seed API error: code=<debug form> msg=<debug form>".
std::string seed_api_error_text(const std::optional<std::string>& code, const std::optional<std::string>& msg);

template <class T>
Result<T> into_data(Resp<T>&& resp) {
    if (!resp.success) return fail(seed_api_error_text(resp.error_code, resp.error_message));
    if (!resp.data) return fail("Empty data field");
    return std::move(*resp.data);
}

// The member `data` of a relayed cloud reply when it has one (null included), else the value.
json::Value unwrap_data_field(const json::Value& reply);

template <class T>
struct Page {
    std::vector<T> content;
    std::uint64_t total_elements = 0;
    std::uint64_t total_pages = 0;
    std::uint32_t number = 0;
    std::uint32_t size = 0;
    bool last = false;
    bool first = false;
};
template <class T>
constexpr auto json_record(json::tag<Page<T>>) {
    return json::record<Page<T>>("Page", json::required<&Page<T>::content>("content"),
                                 json::defaulted<&Page<T>::total_elements>("totalElements"),
                                 json::defaulted<&Page<T>::total_pages>("totalPages"),
                                 json::defaulted<&Page<T>::number>("number"), json::defaulted<&Page<T>::size>("size"),
                                 json::defaulted<&Page<T>::last>("last"), json::defaulted<&Page<T>::first>("first"));
}

template <class T>
struct SpringPage {
    std::vector<T> content;
    std::int64_t total_elements = 0;
    std::int64_t total_pages = 0;
    std::int64_t size = 0;
    std::int64_t number = 0;
    bool first = false;
    bool last = false;
    std::int64_t number_of_elements = 0;
    bool empty = false;
};
template <class T>
constexpr auto json_record(json::tag<SpringPage<T>>) {
    return json::record<SpringPage<T>>(
        "SpringPage", json::defaulted<&SpringPage<T>::content>("content"),
        json::defaulted<&SpringPage<T>::total_elements>("totalElements"),
        json::defaulted<&SpringPage<T>::total_pages>("totalPages"), json::defaulted<&SpringPage<T>::size>("size"),
        json::defaulted<&SpringPage<T>::number>("number"), json::defaulted<&SpringPage<T>::first>("first"),
        json::defaulted<&SpringPage<T>::last>("last"),
        json::defaulted<&SpringPage<T>::number_of_elements>("numberOfElements"),
        json::defaulted<&SpringPage<T>::empty>("empty"));
}

}  // namespace tavik::records
