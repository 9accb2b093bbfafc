// Header rendering for request and response logs.

#include <algorithm>
#include <vector>

#include "tavik/redact/redact.hpp"

namespace tavik::redact {

namespace {

// Changes A to Z only, whatever the locale; other bytes stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An empty value counts as printable, so it renders as "name=".
bool printable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

}  // namespace

bool redact_header(std::string_view name) {
    std::string lower = ascii_lower(name);
    // Only the name is lowered, so entries of kSecretHeaders must be lower case to match.
    return std::find(std::begin(kSecretHeaders), std::end(kSecretHeaders), lower) != std::end(kSecretHeaders);
}

std::string format_headers(std::span<const Header> headers) {
    std::vector<std::string> entries;
    entries.reserve(headers.size());
    for (const Header& h : headers) {
        std::string entry = ascii_lower(h.name);
        entry.push_back('=');
        // The secret check comes first, so a secret value shows the mask even when it is not
        // printable.
        if (redact_header(h.name))
            entry.append(kMask);
        else if (printable(h.value))
            entry.append(h.value);
        else
            entry.append("<bin>");
        entries.push_back(std::move(entry));
    }
    // Whole entries are sorted, so repeated names are ordered by their rendered values and not by
    // arrival.
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.append(", ");
        out.append(entries[i]);
    }
    out.push_back('}');
    return out;
}

}  // namespace tavik::redact
