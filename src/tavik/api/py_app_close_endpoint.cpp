/*
 * Answers a close call by awaiting pyapp::py_app_close on the shared run table and turning its
 * result into a JSON reply.
 */
#include "tavik/api/py_app_close_endpoint.hpp"

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/pyapp/runner.hpp"

namespace tavik::api {

boost::asio::awaitable<http::Response> py_app_close_endpoint(RunsRef runs, http::Request&, CloseBody body) {
    auto closing = pyapp::py_app_close(std::move(runs), body.run_id);
    auto code = co_await std::move(closing);
    // Only the presence of a result is tested, so an exit code of 0 still takes the 200 path.
    if (!code)
        co_return error_reply(404, "pyapp.run_not_found",
                              i18n::localize("pyapp.http.run_not_found", {{"run_id", body.run_id}}));
    json::Value reply = json::Value::object();
    reply["exitCode"] = *code;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::api
