#pragma once
// The app calls of the app store and the intent-run pipeline on the cloud REST client:
//   create_app              POST /kelm/user/app                    -> the reply's data (any JSON)
//   open_generate_stream    POST /kelm/user/app/message            -> the open event-stream reply
//   open_discussion_stream  POST /kelm/user/app/discuss            -> the open event-stream reply
//   get_app_detail          GET  /kelm/user/app/detail?id=<id>     -> the reply's data (any JSON)
//   list_version_snapshots  GET  /kelm/user/app/version/snapshots  -> the reply's data (any JSON)

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/json/value.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::seed {

boost::asio::awaitable<SeedResult<json::Value>> create_app(const SeedRestClient& rest, const json::Value& body);

// Sends with Accept: text/event-stream and hands back the reply as soon as its head is in (a
// 2xx status, whatever its content type). Nothing is logged and no envelope is read: a status
// outside 200-299 fails with that status and the body text as detail.
boost::asio::awaitable<SeedResult<std::unique_ptr<net::HttpStream>>> open_generate_stream(const SeedRestClient& rest,
                                                                                          const json::Value& body);

// The same for a discussion turn.
boost::asio::awaitable<SeedResult<std::unique_ptr<net::HttpStream>>> open_discussion_stream(const SeedRestClient& rest,
                                                                                            const json::Value& body);

boost::asio::awaitable<SeedResult<json::Value>> get_app_detail(const SeedRestClient& rest, std::string_view app_id);

// The user's apps with their current version ids (the preflight before an intent run).
boost::asio::awaitable<SeedResult<json::Value>> list_version_snapshots(const SeedRestClient& rest);

}  // namespace tavik::seed
