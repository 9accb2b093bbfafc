#include "tavik/app/log_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tavik/build_info.hpp"
#include "tavik/cli/tree.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/log/size_cap.hpp"
#include "tavik/text/env.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::app {

namespace fs = std::filesystem;

std::string own_directive(std::string_view level) { return fmt::format("tavik={0},kelm_pc_core={0}", level); }

Result<std::string> log_filter_directive(const std::optional<std::string>& log_level) {
    if (!log_level) {
        if (auto env = text::env_text(cli::kLogFilterEnvVar)) return *env;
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
    log::install({directive, log::Console::Stderr, log::colour_from_env(), nullptr});
}

namespace {

// The log folder, owner-only whatever the umask; one left wider by an older build or by hand is
// tightened. A file standing in its place fails the way creating the folder fails there.
Result<void> ensure_log_dir(const fs::path& dir) {
    auto failed = [&](int err) {
        return std::unexpected(Error::from_errno(err).context(
            fmt::format("failed to create log dir {}", text::decode_utf8_lossy(dir.native()))));
    };
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failed(errno);
    if (!S_ISDIR(st.st_mode)) return failed(EEXIST);
    // The files hold redacted traffic. A folder that belongs to someone else (reached through a
    // link the user put there) is left alone; chmod would be refused.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
    return {};
}

}  // namespace

Result<log::WriterGuard> setup_daemon_logging(const std::string& directive) {
    fs::path dir = TRY(config::data_dir()) / "logs";
    TRY(ensure_log_dir(dir));
    log::cap_log_dir(dir);
    auto file = log::DailyFile::open(dir);
    if (!file)
        return std::unexpected(
            std::move(file.error())
                .context(fmt::format("failed to create log appender at {}", text::decode_utf8_lossy(dir.native()))));
    auto writer = std::make_shared<log::QueuedWriter>(std::move(*file));
    log::install({directive, log::Console::Stderr, log::colour_from_env(), writer});
    return log::WriterGuard(writer);
}

}  // namespace tavik::app
