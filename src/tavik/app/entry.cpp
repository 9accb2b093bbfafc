#include "tavik/app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tavik/app/command_line.hpp"
#include "tavik/app/log_setup.hpp"
#include "tavik/app/runtime.hpp"
#include "tavik/cli/entry.hpp"
#include "tavik/i18n/init_locale.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/i18n/ui_language.hpp"
#include "tavik/proc/start_report.hpp"
#include "tavik/term/out.hpp"

namespace tavik::app {

namespace {

// The report carries texts of the daemon and the cloud (a reply's message, a name): on a terminal
// they are neutralised, for every command alike.
int report_failure(const Error& e) {
    const std::string report = e.report();
    const std::string line = "Error: " + term::shown(term::Stream::Err, report) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A background daemon's standard error leads nowhere: its starter shows the report instead.
    proc::send_start_failure(report);
    return 1;
}

// Help, version or a usage error, already printed. Nothing has run that an exit handler would
// need to close or write out, and the handlers would only page in the destructors of the
// program's static objects, spread over its whole code (about as long as all of `tavik
// --version` spends in main): the process ends here, its streams written out.
[[noreturn]] void end_after_parse(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int run_main(int argc, char** argv) {
    // A peer that goes away mid-write must give an error value, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    proc::adopt_start_report();

    const std::vector<std::string> args = cli::args_from_argv(argc, argv);
    // The version line needs no language: the configuration is not even read for it.
    if (!cli::asks_for_version(args)) i18n::init_locale();
    auto parsed = cli::resolve_command_line(args);
    if (!parsed) end_after_parse(parsed.error());
    Cli cli = std::move(*parsed);

    // From here on `--lang` wins over what the environment and config chose.
    if (cli.lang) i18n::set_ui_locale(i18n::normalize_lang(*cli.lang));

    const bool daemon = is_daemon_mode(cli);
    auto directive = log_filter_directive(cli.log_level);
    if (!directive) return report_failure(directive.error());

    std::optional<log::WriterGuard> guard;
    if (daemon) {
        auto g = setup_daemon_logging(*directive);
        if (!g) return report_failure(g.error());
        guard.emplace(std::move(*g));
    } else {
        setup_client_logging(*directive);
    }

    Result<int> result = run_on_runtime(std::move(cli), daemon);
    // The runtime is down, so nothing logs any more: write out what the file queue still holds.
    guard.reset();
    if (!result) return report_failure(result.error());
    return *result;
}

}  // namespace tavik::app
