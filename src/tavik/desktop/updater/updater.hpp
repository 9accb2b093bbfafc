#pragma once
// The desktop updater: silent checks (at start-up and on window focus, through the cache), the
// page commands `check_update` and `install_update`, and the signed install that ends with the
// new build relaunched. Everything here blocks its caller and runs on the shell's task pool; the
// shell's part (events to the pages, notifications, the daemon, the single instance) comes in
// through UpdaterGlue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tavik/desktop/updater/check.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::desktop::updater {

// Filled from the shell's desktop::Timings; the start-up delay is the shell's own timer.
struct UpdaterTimings {
    std::int64_t focus_gap = 60;    // seconds between focus-started checks
    std::int64_t cache_age = 3600;  // seconds a cache stays fresh
};

// The time of the last check that a window focus started; 0 at start-up.
class FocusCheckState {
public:
    // Whether a focus at `now` starts a check (at least `gap` seconds after the last one that
    // did; a clock before the last time counts as no time passed), recording it when it does.
    bool try_start(std::int64_t now, std::int64_t gap);

private:
    std::mutex mutex_;
    std::int64_t last_ = 0;
};

struct UpdaterGlue {
    // "update-available", "update-progress", "update-downloaded" to every page; any thread.
    std::function<void(std::string name, json::Value payload)> emit;
    std::function<void(std::string title, std::string body)> notify;     // failures are the shell's to drop
    std::function<void()> before_exit;                                   // the daemon's shutdown, bounded
    std::function<void()> release_single_instance;                       // before a successor starts
    std::function<void(const std::filesystem::path& program)> relaunch;  // start it and end this process
    std::function<std::int64_t()> clock;                                 // seconds since the epoch (negative before it)
};

struct UpdaterSetup {
    FeedSettings feed;
    UpdaterTimings timings;
    std::optional<std::filesystem::path> cache_file;   // nothing without a profile folder
    std::optional<std::filesystem::path> install_dir;  // nothing: the running program's folder
    std::filesystem::path temp_root = "/tmp";          // where the download's private folder goes
};

class Updater {
public:
    Updater(UpdaterSetup setup, UpdaterGlue glue);

    // check_update: the newer version, or nothing; the cache refreshed on success. No event and
    // no notification. Errors carry "updater init failed: " or "update check failed: ".
    Result<std::optional<std::string>> check_update();

    // The same question with the cache left alone (the page's updater module asks this way).
    Result<std::optional<std::string>> check_for_update();

    // install_update: on success the process ends inside (the relaunch glue); an error otherwise
    // ("No update available", or a text with one of the three prefixes). One install at a time;
    // none into a folder of the system (system_install_text), and silent checks offer it none.
    Result<void> install_update();

    // A silent check: through a fresh cache without the network, else asking the feed; a failure
    // is dropped.
    void silent_check();
    // Called on the main thread at each window focus: whether to start a silent check task.
    bool focus_starts_check();

    const UpdaterTimings& timings() const { return setup_.timings; }

private:
    Result<std::optional<AvailableUpdate>> ask_feed();
    // The folder an install would replace; whether it is the system's (another user's, or a
    // package's), which only the package manager updates.
    Result<std::filesystem::path> install_folder() const;
    bool updated_by_system() const;
    Result<void> install(const AvailableUpdate& update);

    UpdaterSetup setup_;
    UpdaterGlue glue_;
    FocusCheckState focus_;
    std::atomic<bool> installing_{false};
};

// A folder of another user (it or its parent), or one a package installed.
bool install_folder_of_system(const std::filesystem::path& dir);

// The error text of an install into a folder of the system: "install folder <dir> belongs to the
// system: its package manager updates this install, not Tavik".
std::string system_install_text(const std::filesystem::path& dir);

// The system clock in whole seconds since the epoch; negative before it.
std::int64_t system_seconds();

}  // namespace tavik::desktop::updater
