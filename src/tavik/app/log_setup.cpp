#include "tavik/app/log_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tavik/build_info.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/log/env.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/log/size_cap.hpp"

namespace tavik::app {

namespace fs = std::filesystem;

std::string own_directive(std::string_view level) { return fmt::format("tavik={0},kelm_pc_core={0}", level); }

Result<std::string> log_filter_directive(const std::optional<std::string>& log_level) {
    if (!log_level) {
        if (auto env = log::env_text(kLogFilterEnv)) return *env;
        return own_directive(tavik::build::kProfile == "dev" ? "debug" : "info");
    }
    std::string lower = *log_level;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view level : {"trace", "debug", "info", "warn", "error"})
        if (lower == level) return own_directive(level);
    return failf("invalid --log-level '{}', expected one of: trace|debug|info|warn|error", *log_level);
}

void setup_client_logging(const std::string& directive) {
    log::install({directive, log::Console::Stdout, log::colour_from_env(), nullptr});
}

Result<log::WriterGuard> setup_daemon_logging(const std::string& directive) {
    fs::path dir = TRY(config::data_dir()) / "logs";
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec).context(fmt::format("failed to create log dir {}", dir.string())));
        // The files hold redacted traffic: the folder is the owner's alone.
        ::chmod(dir.c_str(), 0700);
    }
    log::cap_log_dir(dir);
    auto file = log::DailyFile::open(dir);
    if (!file)
        return std::unexpected(std::move(file.error()).context(fmt::format("failed to create log appender at {}", dir.string())));
    auto writer = std::make_shared<log::QueuedWriter>(std::move(*file));
    log::install({directive, log::Console::Stderr, log::colour_from_env(), writer});
    return log::WriterGuard(writer);
}

}  // namespace tavik::app
