/*
 * Drives AppState against a real config.toml in a temporary home directory, so loading, clearing
 * and saving go through the file system. The fixture points HOME there before a test builds its
 * state, and a test that needs a starting file writes it before calling make(). Broadcast and
 * update coroutines run on an io_context local to the test, whose run() returns once they have
 * finished; results are checked after that. The save test adds a second thread that decides when
 * the first save may go on.
 */
#include "tavik/state/app_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::state {
namespace {

namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        // The process id keeps test processes running at the same time out of each other's
        // directory; tests within one process reuse the name, so TearDown has to empty it.
        home_ = fs::temp_directory_path() / ("tavik-state-test-" + std::to_string(::getpid()));
        fs::create_directories(home_ / ".tavik");
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        fs::remove_all(home_);
    }
    fs::path config_file() const { return home_ / ".tavik" / "config.toml"; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before create() reads it.
    void write_config(std::string_view text) { std::ofstream(config_file()) << text; }
    std::string read_config() const {
        std::ifstream in(config_file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Gives null on failure, with the error already recorded by a non-fatal check, so callers
    // assert the pointer before using it.
    std::shared_ptr<AppState> make() {
        auto st = AppState::create();
        EXPECT_TRUE(st) << (st ? "" : st.error().report());
        return st ? *st : nullptr;
    }

    // Empty when HOME was not set at all, which TearDown restores by unsetting it rather than
    // setting an empty string.
    std::optional<std::string> saved_home_;
    fs::path home_;
};

TEST_F(AppStateTest, LegacyDeviceIdIsClearedKeepingOtherKeys) {
    // One id for each path through clear_legacy_device_id: "cloud-abc" has the reserved prefix and
    // warns, "cloud" has only 5 characters and counts as an ordinary legacy id, and "" logs
    // nothing. All four are still reset and saved.
    const char* ids[] = {"cloud-abc", "cloud", "legacy-1", ""};
    for (const char* id : ids) {
        write_config(std::string("device_id = \"") + id + "\"\ntheme = \"dark\"\n\n[pyapp.runtime]\nmirror = \"x\"\n");
        auto st = make();
        ASSERT_TRUE(st);
        EXPECT_FALSE(st->config().device_id) << id;
        std::string saved = read_config();
        EXPECT_EQ(saved.find("device_id"), std::string::npos) << id;
        EXPECT_NE(saved.find("theme"), std::string::npos) << id;
        EXPECT_NE(saved.find("[pyapp.runtime]"), std::string::npos) << id;
    }
}

TEST_F(AppStateTest, NoDeviceIdNoSave) {
    const std::string text = "theme = \"dark\"\n";
    write_config(text);
    ASSERT_TRUE(make());
    EXPECT_EQ(read_config(), text);
}

TEST_F(AppStateTest, FreshStateIsEmpty) {
    auto st = make();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->daemon_base_url(), "");
    // The tool registry is the server start's to fill.
    EXPECT_EQ(st->tools()->size(), 0u);
    EXPECT_EQ(st->mcp_servers().with([](auto& r) { return r.size(); }), 0u);
    EXPECT_EQ(st->pyapp_registry().with([](auto& r) { return r.size(); }), 0u);
    EXPECT_FALSE(st->intent_client().get());
    EXPECT_TRUE(st->seed_client()->try_lock().has_value());
}

TEST_F(AppStateTest, AuthChangedTexts) {
    auto st = make();
    ASSERT_TRUE(st);
    boost::asio::io_context io;  // outlives the receiver, whose channel it serves
    auto rx = st->events().subscribe();
    st->broadcast_auth_changed(true, json::Value{{"name", "Ann"}, {"id", 7}});
    st->broadcast_auth_changed(false, json::Value());
    st->broadcast_auth_changed(false, json::Value(nullptr));
    // Drain synchronously: the items are already buffered.
    std::vector<std::string> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) got.push_back(std::get<std::string>(co_await rx.recv()));
        },
        boost::asio::detached);
    io.run();
    // detached drops an exception thrown in the coroutine, so an item that is not text shows up
    // here as a short list.
    ASSERT_EQ(got.size(), 3u);
    // Keys come out sorted: "id" precedes "name" although the test gives them the other way round.
    EXPECT_EQ(got[0], R"({"logged_in":true,"type":"auth_changed","user":{"id":7,"name":"Ann"}})");
    EXPECT_EQ(got[1], R"({"logged_in":false,"type":"auth_changed","user":null})");
    EXPECT_EQ(got[2], got[1]);
}

// config.toml replaced by a FIFO holds a save in its read of the old file until the test feeds
// it. Meanwhile the loop goes on, readers see the change, and a second change waits its turn.
TEST_F(AppStateTest, ConfigSavesRunOffTheLoopInChangeOrder) {
    auto st = make();
    ASSERT_TRUE(st);
    // Made after make(), whose load would otherwise block on the FIFO; mkfifo also fails if the
    // file exists, so this test writes no configuration first.
    ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);

    std::promise<void> observed;
    std::thread feeder([this, ready = observed.get_future()] {
        // Fed after a timeout too, so a save stuck on the loop fails the test instead of hanging it.
        ready.wait_for(std::chrono::seconds(20));
        // Blocks until the save opens the reading end; the close below then gives that read its
        // end of file.
        int fd = ::open(config_file().c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string_view text = "theme = \"dark\"\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    });

    boost::asio::io_context io;
    std::optional<Result<void>> first, second;
    config::AppConfig during;
    // A named local because the coroutines it returns use its captures until io.run() is done.
    auto update = [&](std::optional<Result<void>>& out,
                      std::function<void(config::AppConfig&)> change) -> boost::asio::awaitable<void> {
        out = co_await st->update_config(std::move(change));
    };
    boost::asio::co_spawn(io, update(first, [](config::AppConfig& c) { c.lang = "zh"; }), boost::asio::detached);
    boost::asio::co_spawn(io, update(second, [](config::AppConfig& c) { c.default_model = "m2"; }),
                          boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(boost::asio::use_awaitable);
            during = st->config();
            // With a save on the loop thread, the timer could fire only after the feeder's timeout
            // had let that save end, and first would be set by then.
            EXPECT_FALSE(first || second);
            observed.set_value();
        },
        boost::asio::detached);
    io.run();
    // Joined ahead of the fatal assertion below, since returning with a joinable std::thread would
    // terminate the process.
    feeder.join();

    EXPECT_EQ(during.lang, std::optional<std::string>("zh"));
    // The second change is not even in memory yet: it waits for the write side, which the first
    // update holds through its save.
    EXPECT_NE(during.default_model, std::optional<std::string>("m2"));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first) << first->error().report();
    EXPECT_TRUE(*second) << second->error().report();
    const std::string saved = read_config();
    // The theme was only ever in the text fed through the FIFO, so finding it shows that saves
    // keep what the file holds.
    EXPECT_NE(saved.find("theme = \"dark\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("lang = \"zh\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("default_model = \"m2\""), std::string::npos) << saved;
}

}  // namespace
}  // namespace tavik::state
