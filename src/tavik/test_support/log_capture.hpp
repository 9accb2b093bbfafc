/*
 * Routes the program's log into a string for the length of a test. The constructor installs a
 * pipeline without console output whose writer feeds a sink, and the sink appends to a text that
 * it shares with the capture under a mutex. Both `finish()` and the destructor put the usual
 * pipeline back and then shut the writer down. `lines_with()` splits whatever text has arrived by
 * then.
 */
#pragma once
// The log lines of a test, collected until `finish()` (which writes out the queue and stops
// collecting); the plain pipeline of the other tests comes back afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/log/pipeline.hpp"

namespace tavik::test_support {

class LogCapture {
public:
    explicit LogCapture(std::string filter = "tavik=info") {
        auto sink = std::make_unique<Sink>(state_);
        writer_ = std::make_shared<log::QueuedWriter>(std::move(sink));
        log::install({std::move(filter), log::Console::None, false, writer_});
    }
    ~LogCapture() {
        // After `finish()` both steps run a second time, so the writer has to accept a repeated
        // shutdown.
        log::install({"tavik=info,kelm_pc_core=info", log::Console::Stderr, false, nullptr});
        writer_->shutdown();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line; nothing is collected afterwards.
    std::string finish() {
        // The pipeline is replaced before the shutdown, so that new lines no longer go to a writer
        // that is closing.
        log::install({"tavik=info,kelm_pc_core=info", log::Console::Stderr, false, nullptr});
        writer_->shutdown();
        std::lock_guard l(state_->mu);
        return state_->text;
    }
    // The lines holding `part` (after `finish()`).
    std::vector<std::string> lines_with(std::string_view part) {
        std::vector<std::string> out;
        std::string all;
        {
            // Copied under the lock, so the splitting below does not hold up the sink.
            std::lock_guard l(state_->mu);
            all = state_->text;
        }
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            // A last line without a newline counts too: in "a\nb" the second round takes "b" with
            // `end` 3, and `pos` 4 ends the loop.
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            if (line.find(part) != std::string::npos) out.push_back(std::move(line));
            pos = end + 1;
        }
        return out;
    }

private:
    struct State {
        std::mutex mu;
        std::string text;
    };
    class Sink : public log::LineSink {
    public:
        explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void write(std::string_view data) override {
            std::lock_guard l(s_->mu);
            s_->text.append(data);
        }

    private:
        std::shared_ptr<State> s_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<log::QueuedWriter> writer_;
};

}  // namespace tavik::test_support
