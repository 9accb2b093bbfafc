#include "tavik/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "tavik/error.hpp"
#include "tavik/log/filter.hpp"
#include "tavik/log/format.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/text/env.hpp"

namespace tavik::log {

namespace {

struct Pipeline {
    Filter filter;
    Console console;
    bool colour;
    std::shared_ptr<QueuedWriter> file;
};

const Pipeline* default_pipeline() {
    static const Pipeline p{Filter::parse("tavik=info,kelm_pc_core=info"), Console::Stderr, false, nullptr};
    return &p;
}

// Replaced pipelines are never freed: a thread may still be reading one, and a process installs
// one (tests a few), so the leak is bounded and buys a lock-free read on every event.
std::atomic<const Pipeline*> g_pipeline{nullptr};

const Pipeline* current() {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p ? p : default_pipeline();
}

void write_console(Console console, const std::string& line) {
    std::FILE* out = console == Console::Stdout ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    // Keep log lines in order with the command's own output on the other stream.
    if (console == Console::Stdout) std::fflush(out);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "INFO";
}

Field::Field(std::string_view n, const tavik::Error& e) : name(n), value(e.message()) {}

Field Field::with_causes(std::string_view n, const tavik::Error& e) { return Field(n, e.chain_text()); }

bool enabled(Level level, std::string_view target) { return current()->filter.enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Pipeline* p = current();
    auto now = std::chrono::system_clock::now();
    // Formatted here, on the thread that logs; written by the queue's thread.
    auto format = [&](bool colour) {
        std::string line;
        line.reserve(128);
        append_line(line, now, level, target, message, fields, colour);
        return line;
    };
    if (p->file) {
        if (p->console == Console::None) {
            p->file->push(format(false));
        } else {
            std::string line = format(false);
            p->file->push_both(std::move(line), p->colour ? format(true) : std::string());
        }
        return;
    }
    if (p->console != Console::None) write_console(p->console, format(p->colour));
}

void install(PipelineOptions options) {
    // With a queued writer (the daemon), the console's lines go through it as well.
    if (options.file && options.console != Console::None)
        options.file->attach_console(
            std::make_unique<FdSink>(options.console == Console::Stdout ? STDOUT_FILENO : STDERR_FILENO));
    auto* p = new Pipeline{Filter::parse(options.directive), options.console, options.colour, std::move(options.file)};
    g_pipeline.store(p, std::memory_order_release);
}

bool colour_from_env() {
    auto v = text::env_text("NO_COLOR");
    return !v || v->empty();
}

}  // namespace tavik::log
