/*
 * Turns the parsed command line into a call of the matching handler and its result into an exit
 * status. Handlers come in two kinds: some choose their own status, others only succeed or fail,
 * and success of the latter becomes 0. The app and do commands are taken out first because they
 * can yield a status; the rest share one visit. Errors are returned to the caller and not printed
 * here.
 */
#include "tavik/dispatch/dispatch.hpp"

#include "tavik/chat_client/chat_command.hpp"
#include "tavik/dispatch/app_create_cmd.hpp"
#include "tavik/dispatch/app_discuss.hpp"
#include "tavik/dispatch/app_generate_cmd.hpp"
#include "tavik/dispatch/app_list_cmd.hpp"
#include "tavik/dispatch/app_run.hpp"
#include "tavik/dispatch/app_run_cmd.hpp"
#include "tavik/dispatch/app_save_cmd.hpp"
#include "tavik/dispatch/app_version_cmd.hpp"
#include "tavik/dispatch/auth_cmd.hpp"
#include "tavik/dispatch/catalogue_cmd.hpp"
#include "tavik/dispatch/chats_cmd.hpp"
#include "tavik/dispatch/config_cmd.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/do_cmd.hpp"
#include "tavik/dispatch/lifecycle.hpp"
#include "tavik/dispatch/path_cmd.hpp"
#include "tavik/dispatch/update_cmd.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/server/run_server.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace command = cli::command;
namespace cfg = cli::config_command;

namespace {

// Merges several lambdas into one callable with an overload for each alternative. With std::visit
// this makes a forgotten alternative a compile error, so a new command cannot go unhandled
// unnoticed.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzzing build's clang 16).
template <class... F>
Overload(F...) -> Overload<F...>;

// This is a plain function that returns a coroutine, and asio coroutines do not start until
// awaited. By then `c` may be gone, so handlers must get moved or copied values, never references
// into it.
asio::awaitable<Result<void>> run_config(cli::ConfigCommand c) {
    return std::visit(Overload{
                          [](cfg::GetLang&) { return run_get_lang(); },
                          [](cfg::SetLang& s) { return run_set_lang(std::move(s.lang)); },
                          [](cfg::GetDefaultModel&) { return run_get_default_model(); },
                          [](cfg::SetDefaultModel& s) { return run_set_default_model(std::move(s.model)); },
                          [](cfg::UnsetDefaultModel&) { return run_unset_default_model(); },
                          [](cfg::AddToPath& a) { return run_path_command(a.remove, a.system, a.dry_run); },
                          [](cfg::GetPath&) { return run_get_path_command(); },
                          [](cfg::ClearPath& c) { return run_path_command(true, c.system, c.dry_run); },
                      },
                      c);
}

namespace app_cmd = cli::app_command;

// An app command's exit status: 0 unless the handler chose one.
asio::awaitable<Result<int>> exit_zero(asio::awaitable<Result<void>> run) {
    CO_TRY_VOID(co_await std::move(run));
    co_return 0;
}

// The branches must share one return type, so handlers without a status are wrapped in exit_zero,
// while save, generate and run return theirs directly. Like run_config this is no coroutine
// itself, so arguments are moved into the handlers and the sources of typed input are passed along
// as temporaries.
asio::awaitable<Result<int>> run_app_command(cli::AppCommand c) {
    return std::visit(
        Overload{
            [](app_cmd::Create& a) { return exit_zero(run_app_create(std::move(a))); },
            [](app_cmd::List& a) { return exit_zero(run_app_list(std::move(a))); },
            [](app_cmd::Show& a) { return exit_zero(run_app_show(std::move(a))); },
            [](app_cmd::Save& a) { return run_app_save(std::move(a)); },
            [](app_cmd::Versions& a) { return exit_zero(run_app_versions(std::move(a))); },
            [](app_cmd::VersionShow& a) { return exit_zero(run_app_version_show(std::move(a))); },
            [](app_cmd::Rollback& a) { return exit_zero(run_app_rollback(std::move(a))); },
            [](app_cmd::Generate& a) { return run_app_generate(std::move(a)); },
            [](app_cmd::Discuss& a) { return exit_zero(run_app_discuss(std::move(a), typed_messages())); },
            [](app_cmd::Run& a) { return run_app_run(std::move(a), typed_input_lines()); },
            [](app_cmd::Stop& a) { return exit_zero(run_app_stop(std::move(a))); },
            [](app_cmd::Uninstall& a) { return exit_zero(run_app_uninstall_command(std::move(a))); },
        },
        c);
}

}  // namespace

// `cli` is a by-value parameter and so stays in the coroutine's frame until the command ends.
// Moving parts out of it is fine because just one branch runs per call.
asio::awaitable<Result<int>> dispatch_command(cli::Cli cli) {
    if (auto* app = std::get_if<command::App>(&cli.command))
        co_return co_await run_app_command(std::move(app->command));
    // Do is handled apart for the same reason as App: its result is an int, which the visit below,
    // with its Result<void>, could not carry.
    if (auto* intent = std::get_if<command::Do>(&cli.command)) {
        auto running = run_do_command(std::move(intent->args));
        co_return co_await std::move(running);
    }
    // Each handler takes its arguments by value, so nothing of the record is borrowed while it runs.
    auto handler = std::visit(
        Overload{
            [](command::Start& s) {
                // Detached, the command starts a background daemon; otherwise the server runs
                // inside this process, and the await below lasts as long as it does.
                return s.detach ? run_start_detached(std::move(s.host), s.port)
                                : server::run_server(std::move(s.host), s.port);
            },
            [](command::Status&) { return run_status_command(); },
            [](command::Stop& s) { return run_stop_command(s.force, s.all); },
            [](command::Restart& r) { return run_restart_command(r.force); },
            [](command::Config& c) { return run_config(std::move(c.command)); },
            [](command::Chat& c) {
                // ensure_daemon is handed over as a function, not called here, so looking for or
                // starting a daemon is left to the chat command. chat_listing() supplies the
                // fetching and printing halves of the chats command for /chats.
                return chat_client::run_chat_command(std::move(c.args), chat_client::EnsureDaemon(ensure_daemon),
                                                     chat_listing());
            },
            [](command::Login& l) {
                return run_login_command(std::move(l.args.email), std::move(l.args.code), std::move(l.args.user_id));
            },
            [](command::Logout& l) { return run_logout_command(l.all); },
            [](command::Whoami&) { return run_whoami_command(); },
            [](command::Chats& c) { return run_chats_command(std::move(c)); },
            [](command::Models& m) { return run_models_command(std::move(m)); },
            [](command::Tools& t) { return run_tools_command(std::move(t)); },
            [](command::App&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; },  // above
            [](command::Do&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; },   // above
            [](command::Update& u) { return run_update_command(u.check); },
        },
        cli.command);
    // An error leaves here as the function's own result, so 0 is reached only when the handler
    // succeeded.
    CO_TRY_VOID(co_await std::move(handler));
    co_return 0;
}

}  // namespace tavik::dispatch
