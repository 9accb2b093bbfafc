#pragma once
// Routes by exact path: literal segments match byte for byte, `{name}` matches one non-empty
// segment (percent-decoded into Request::params). A path no route matches is 404 with an empty
// body; a matched path without the method is 405 with `Allow`; HEAD runs the GET route.

#include <string>
#include <string_view>
#include <vector>

#include "tavik/http/message.hpp"

namespace tavik::http {

class Router {
public:
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
    // Every method, HEAD and unknown ones included (for handlers that answer a wrong method
    // themselves).
    Router& any(std::string_view pattern, Handler h) { return route("*", pattern, std::move(h)); }
    Router& merge(Router other);

    boost::asio::awaitable<Response> dispatch(Request& req) const;
    // The router as a handler: copied into it, or moved from a router that is done with.
    Handler handler() const&;
    Handler handler() &&;

    // Every registered (method, pattern), in registration order.
    std::vector<std::pair<std::string, std::string>> routes() const;

private:
    struct Segment {
        bool param;
        std::string text;  // literal text, or the parameter's name
    };
    struct Entry {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<std::pair<std::string, Handler>> methods;
    };
    static std::vector<Segment> parse_pattern(std::string_view pattern);
    const Entry* match(std::string_view path, std::map<std::string, std::string>& params) const;
    Entry* entry_for(std::string_view pattern);  // the entry registered with exactly this pattern

    std::vector<Entry> entries_;
};

// Percent-decodes `s`; nullopt when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace tavik::http
