#include "tavik/http/router.hpp"

#include <algorithm>
#include <memory>

#include "tavik/text/hex.hpp"

namespace tavik::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    size_t start = 1;
    while (true) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        int hi = i + 1 < s.size() ? text::hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? text::hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
    std::vector<Segment> segs;
    for (auto part : split_path(pattern)) {
        if (part.size() > 2 && part.front() == '{' && part.back() == '}')
            segs.push_back({true, std::string(part.substr(1, part.size() - 2))});
        else
            segs.push_back({false, std::string(part)});
    }
    return segs;
}

Router::Entry* Router::entry_for(std::string_view pattern) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pattern == pattern; });
    return it == entries_.end() ? nullptr : &*it;
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    Entry* entry = entry_for(pattern);
    if (!entry) entry = &entries_.emplace_back(Entry{std::string(pattern), parse_pattern(pattern), {}});
    entry->methods.emplace_back(std::string(method), std::move(handler));
    return *this;
}

Router& Router::merge(Router other) {
    entries_.reserve(entries_.size() + other.entries_.size());
    for (auto& e : other.entries_) {
        if (Entry* same = entry_for(e.pattern)) {
            for (auto& method : e.methods) same->methods.push_back(std::move(method));
        } else {
            entries_.push_back(std::move(e));  // its pattern already parsed
        }
    }
    return *this;
}

namespace {

// Whether `a` is the more literal of two routes of the same length: at the first segment where
// they differ, a literal beats a parameter.
template <class Segments>
bool more_literal(const Segments& a, const Segments& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].param != b[i].param) return !a[i].param;
    return false;
}

}  // namespace

const Router::Entry* Router::match(std::string_view path, std::map<std::string, std::string>& params) const {
    auto parts = split_path(path);
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        if (e.segments.size() != parts.size()) continue;
        bool ok = true;
        for (size_t i = 0; i < parts.size() && ok; ++i) {
            const auto& seg = e.segments[i];
            if (seg.param)
                ok = !parts[i].empty();
            else
                ok = seg.text == parts[i];
        }
        if (ok && (!best || more_literal(e.segments, best->segments))) best = &e;
    }
    if (!best) return nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!best->segments[i].param) continue;
        auto decoded = percent_decode(parts[i]);
        params[best->segments[i].text] = decoded ? std::move(*decoded) : std::string(parts[i]);
    }
    return best;
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
    const Entry* e = match(req.path, req.params);
    if (!e) co_return Response::empty(404);
    const Handler* get = nullptr;
    for (const auto& [m, h] : e->methods) {
        if (m == req.method || m == "*") co_return co_await h(req);
        if (m == "GET") get = &h;
    }
    if (req.method == "HEAD" && get) co_return co_await (*get)(req);
    std::string allow;
    for (const auto& [m, h] : e->methods) {
        if (!allow.empty()) allow += ',';
        allow += m;
        if (m == "GET") allow += ",HEAD";
    }
    Response r = Response::empty(405);
    r.set_header("allow", std::move(allow));
    co_return r;
}

namespace {

// The router's own coroutine, not one more around it: the handler holds the router.
Handler as_handler(std::shared_ptr<const Router> self) {
    return [self = std::move(self)](Request& req) { return self->dispatch(req); };
}

}  // namespace

Handler Router::handler() const& { return as_handler(std::make_shared<const Router>(*this)); }

Handler Router::handler() && { return as_handler(std::make_shared<const Router>(std::move(*this))); }

std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries_)
        for (const auto& [m, h] : e.methods) out.emplace_back(m, e.pattern);
    return out;
}

}  // namespace tavik::http
