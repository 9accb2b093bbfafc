/*
 * Runs route_of_url over a table of addresses, from bare paths to full ones, with and without a
 * language prefix.
 */
#include "tavik/desktop/route.hpp"

#include <gtest/gtest.h>

namespace tavik::desktop {
namespace {

// An unknown prefix such as "fr" stays in the route, and a trailing slash survives: "/en/chats/"
// gives "chats/".
TEST(RouteOfUrl, LanguagePrefixAndEdges) {
    const struct {
        const char* address;
        std::optional<std::string> route;
    } cases[] = {
        {"/en/chats", "chats"},
        {"/zh/apps/settings", "apps/settings"},
        {"/chats", "chats"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/en", std::nullopt},
        {"/zh/", std::nullopt},
        {"/en/", std::nullopt},
        {"/fr/chats", "fr/chats"},
        {"/english", "english"},
        {"/en/chats/", "chats/"},
        {"tavik-app://localhost/en/apps?x=1#top", "apps"},
        {"tavik-app://localhost/zh", std::nullopt},
        {"tavik-app://localhost", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(route_of_url(c.address), c.route) << c.address;
}

}  // namespace
}  // namespace tavik::desktop
