#pragma once
// The agent gateway over HTTP: list the backends, show one, start and stop them, and the two task
// endpoints (the daemon keeps no task list: task progress reaches clients only over /ws). Every
// answer is 200 with a JSON object; failures are told in the body.

#include "tavik/api/common/extract.hpp"
#include "tavik/api/common/shared_queries.hpp"

namespace tavik::api {

// GET /api/gateway/agents/list
boost::asio::awaitable<http::Response> gateway_agents_list(StateRef state, http::Request& req);
// GET /api/gateway/agents?id=
boost::asio::awaitable<http::Response> gateway_agent_status(StateRef state, http::Request& req, IdQuery query);
// POST /api/gateway/agents/start, /api/gateway/agents/stop {"id": …}
boost::asio::awaitable<http::Response> gateway_agent_start(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> gateway_agent_stop(StateRef state, http::Request& req, json::Value body);
// GET /api/gateway/tasks/list
boost::asio::awaitable<http::Response> gateway_tasks_list(StateRef state, http::Request& req);
// GET /api/gateway/tasks?id=
boost::asio::awaitable<http::Response> gateway_task_status(StateRef state, http::Request& req, IdQuery query);

}  // namespace tavik::api
