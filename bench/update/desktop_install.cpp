// One desktop update install from the fake feed, with the relaunch stubbed: download, signature
// check, unpacking beside the install folder and the swap, as `install_update` does them.
//
//   bench_desktop_install <install folder>            one install; exit 0 when it reached the relaunch
//   bench_desktop_install <install folder> latency    also the lateness of a 10 ms timer (p99), first
//                                                     for 2 s with nothing running, then during the install
//
// The feed and the key are the build's (a dev-profile build: https://127.0.0.1:18938); the
// driver, bench/update/desktop_install.py, serves the package and trusts the fake's CA.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/updater/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Lateness of each wake-up of a 10 ms sleep, in microseconds, until `stop`.
std::vector<double> tick_lateness(const std::atomic<bool>& stop) {
    std::vector<double> late;
    while (!stop) {
        const auto due = Clock::now() + std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    }
    return late;
}

double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavik::desktop;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <install folder> [latency]\n", argv[0]);
        return 2;
    }
    const bool latency = argc > 2 && std::string(argv[2]) == "latency";

    updater::UpdaterSetup setup;
    setup.feed.endpoint = std::string(update_endpoint());
    setup.feed.public_key = std::string(update_public_key());
    setup.feed.current_version = std::string(kAppVersion);
    setup.install_dir = argv[1];
    bool relaunched = false;
    updater::UpdaterGlue glue;
    glue.relaunch = [&relaunched](const std::filesystem::path&) { relaunched = true; };
    updater::Updater updater(std::move(setup), std::move(glue));

    std::vector<double> idle, busy;
    if (latency) {
        std::atomic<bool> stop{false};
        std::thread t([&] { idle = tick_lateness(stop); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        t.join();
    }
    std::atomic<bool> done{false};
    std::thread ticker;
    if (latency) ticker = std::thread([&] { busy = tick_lateness(done); });
    auto result = updater.install_update();
    done = true;
    if (ticker.joinable()) ticker.join();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    if (!relaunched) return 1;
    if (latency)
        std::printf("10 ms timer lateness p99: idle %.0f us (%zu ticks), during the install %.0f us (%zu ticks)\n",
                    p99(idle), idle.size(), p99(busy), busy.size());
    return 0;
}
