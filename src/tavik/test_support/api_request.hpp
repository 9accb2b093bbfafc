/*
 * Builds requests without a connection and drives a coroutine to its result on a loop of its own.
 * make_request puts a given body behind a StringBody, which hands it out through read_all, and run
 * collects the coroutine's value through store_result.
 */
#pragma once
// Helpers of the API unit tests: requests with in-memory bodies and running a coroutine to its end.

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/http/message.hpp"

namespace tavik::test_support {

class StringBody final : public http::BodySource {
public:
    explicit StringBody(std::string bytes, bool broken = false) : bytes_(std::move(bytes)), broken_(broken) {}
    boost::asio::awaitable<std::expected<std::string, http::BodyError>> read_all(std::size_t limit) override {
        // Counted before the checks, so a failed read counts too; broken wins over the limit, and
        // a body of exactly limit bytes passes.
        ++reads;
        if (broken_) co_return std::unexpected(http::BodyError::Io);
        if (bytes_.size() > limit) co_return std::unexpected(http::BodyError::TooLarge);
        co_return bytes_;
    }
    int reads = 0;

private:
    std::string bytes_;
    bool broken_;
};

inline http::Request make_request(std::string method, std::string target, std::optional<std::string> content_type = {},
                                  std::optional<std::string> body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // "/a?b=1" gives path "/a" and query "b=1"; without a '?', q is npos and the path is the whole
    // target.
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    if (content_type) r.headers.push_back({"content-type", *content_type});
    if (body) {
        r.headers.push_back({"content-length", std::to_string(body->size())});
        r.body_source = std::make_shared<StringBody>(*body);
    }
    return r;
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> aw, std::optional<T>* out) {
    *out = co_await std::move(aw);
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, store_result(std::move(aw), &out), boost::asio::detached);
    // Returns once the loop has no work left, so the pointer to out stays good while store_result
    // needs it.
    io.run();
    return std::move(*out);
}

}  // namespace tavik::test_support
