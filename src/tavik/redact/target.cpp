#include <algorithm>

#include "tavik/json/query_string.hpp"
#include "tavik/redact/redact.hpp"

namespace tavik::redact {

// The pairs are cut as the query reader cuts them (at '&', then at the first '='), and the name
// is decoded as it decodes it, so a name spelt with escapes ("%74oken") is still a secret's.
std::string redact_target(std::string_view target, std::span<const std::string_view> keys) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (bool first = true;; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos &&
            std::ranges::find(keys, ::tavik::json::form_decode(pair.substr(0, eq))) != keys.end()) {
            out += pair.substr(0, eq + 1);
            out += kMask;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace tavik::redact
