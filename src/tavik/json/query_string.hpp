#pragma once
// URL query strings (application/x-www-form-urlencoded): pairs split at '&' (empty pairs
// skipped), each at its first '=' (no '=' gives the empty value); '+' stands for a space and
// %XX for a byte; the decoded bytes are read as UTF-8, invalid sequences becoming U+FFFD.

#include <string>
#include <string_view>
#include <utility>

namespace tavik::json {

std::string form_decode(std::string_view part);

template <class F>
void for_each_query_pair(std::string_view query, F&& f) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        f(std::string_view(key), std::string_view(value));
    }
}

}  // namespace tavik::json
