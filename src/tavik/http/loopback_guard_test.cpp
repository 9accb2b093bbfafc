#include "tavik/http/loopback_guard.hpp"

#include <gtest/gtest.h>

namespace tavik::http {
namespace {

TEST(LoopbackGuard, HostsAndOrigins) {
    for (auto h : {"127.0.0.1", "127.0.0.1:3000", "localhost", "LOCALHOST:1", "[::1]", "[::1]:8080"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (auto h : {"", "evil.example", "127.0.0.1.evil.example", "localhost:", "localhost:x", "[::2]", "127.0.0.2",
                   "[::1]x", "localhost.", "0.0.0.0:3000"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
    for (auto o : {"http://127.0.0.1:3000", "http://localhost", "http://[::1]:5173", "tavik://localhost"})
        EXPECT_TRUE(is_allowed_origin(o)) << o;
    for (auto o : {"null", "http://evil.example", "https://localhost.evil.example", "http://127.0.0.1.nip.io",
                   "file://", "http://localhost@evil.example"})
        EXPECT_FALSE(is_allowed_origin(o)) << o;
}

}  // namespace
}  // namespace tavik::http
