/*
 * Implements the error value: how system failures become one, and how its chain of texts is read
 * back. The chain grows at the end, so the last text is the outermost and the first the underlying
 * error; the readers walk it backwards to print from the outside in.
 */
#include "tavik/error.hpp"

#include <cstring>

namespace tavik {

namespace {
// message() and root() return references, so an error without texts needs a string that outlives
// the call.
const std::string kEmpty;
}

Error Error::from_errno(int err) {
    // strerror_r (GNU form) may return a static string instead of filling the buffer.
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    Error error(fmt::format("{} (os error {})", text, err));
    error.os_error_ = err;
    return error;
}

Error Error::from_error_code(const std::error_code& ec) {
    // Values of these two categories are errno numbers here. A value of another category would be
    // misread as one, so only its text is kept and os_error() stays 0.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return Error(ec.message());
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.back(); }

const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.front(); }

std::vector<std::string> Error::causes() const {
    if (chain_.size() < 2) return {};
    // For {root, mid, top} this gives {mid, root}. The size check above keeps `rbegin() + 1`
    // within the chain.
    return {chain_.rbegin() + 1, chain_.rend()};
}

std::string Error::chain_text() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

namespace {
// Appends `text`, continuing every further line at `indent` columns.
void append_indented(std::string& out, std::string_view text, size_t indent) {
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        // Without a further line break npos serves as the count, which takes the rest of the text.
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        out.append(indent, ' ');
        start = nl + 1;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = message();
    auto causes_list = causes();
    if (causes_list.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_list.size() == 1) {
        out += "\n    ";
        append_indented(out, causes_list.front(), 4);
        return out;
    }
    for (size_t i = 0; i < causes_list.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        // Seven columns are the number's five plus ": ", so further lines start under the first
        // one's text.
        append_indented(out, causes_list[i], 7);
    }
    return out;
}

}  // namespace tavik
