#include "tavik/desktop/modules/opener.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tavik/desktop/daemon_link.hpp"
#include "tavik/json/value.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop::modules {
namespace {

std::string with_lower_scheme(std::string_view url) {
    std::string out(url);
    const auto colon = out.find(':');
    if (colon == std::string::npos) return out;
    const bool scheme = std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (scheme)
        std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool star_match(std::string_view p, std::string_view s) {
    // "*" spans any run; iterative with one backtrack point, as in the classic wildcard match.
    std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        // Tested before plain equality, so a "*" in the pattern stays a wildcard even where the
        // address holds a "*" too.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && p[pi] == s[si]) {
            ++pi, ++si;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries from there. For "a*c" against
            // "abcc", the first "c" uses up the pattern too early, so the star grows to "bc" and
            // the second "c" ends the match.
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool any_url_entry(std::string_view url, const std::vector<std::string_view>& entries) {
    for (auto entry : entries) {
        auto v = json::parse_value(entry);
        if (!v || !v->is_object()) continue;
        auto it = v->find("url");
        if (it != v->end() && it->is_string() && star_match(it->get<std::string>(), url)) return true;
    }
    return false;
}

}  // namespace

Opener xdg_opener(std::string path_list) {
    return [path_list = std::move(path_list)](const std::string& target) -> Result<void> {
        auto program = resolve_program("xdg-open", path_list);
        if (!program) return fail("xdg-open not found on PATH");
        TRY(proc::spawn_detached(program->string(), {target}, {}));
        return {};
    };
}

bool url_in_scope(std::string_view url, const std::vector<std::string_view>& allow,
                  const std::vector<std::string_view>& deny) {
    const std::string address = with_lower_scheme(url);
    // With an empty `allow` nothing passes, whatever `deny` holds.
    return !any_url_entry(address, deny) && any_url_entry(address, allow);
}

bool is_external_address(std::string_view url) {
    const std::string address = with_lower_scheme(url);
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
        if (address.starts_with(scheme)) return true;
    return false;
}

std::string url_not_allowed(std::string_view url) { return fmt::format("url not allowed by scope: {}", url); }

}  // namespace tavik::desktop::modules
