#pragma once
// Structured logging: events with a level, a target (module path such as "tavik::server"),
// a message and ordered fields. `enabled` is checked first so that filtered-out events cost
// only the filter's check; the TLOG_* macros do that.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavik {
class Error;
}

namespace tavik::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One named field of an event; the value is kept in its display form.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <class T>
    requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)Field(std::string_view n, T v)
        : name(n),
    value(fmt::format("{}", v)) {}
    // An error shows its short form, the outermost text, as every message that embeds one
    // does: "parse manifest.json", not the reading error below it.
    Field(std::string_view n, const tavik::Error& e);
    // The few events that must carry the whole chain ("outer: cause: root") say so here.
    static Field with_causes(std::string_view n, const tavik::Error& e);
};

struct Event {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace tavik::log

#define TLOG(level, target, message, ...)                                                                    \
    do {                                                                                                     \
        if (::tavik::log::enabled(level, target)) ::tavik::log::emit(level, target, message, {__VA_ARGS__}); \
    } while (0)
#define TLOG_ERROR(target, message, ...) TLOG(::tavik::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_WARN(target, message, ...) TLOG(::tavik::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_INFO(target, message, ...) TLOG(::tavik::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_DEBUG(target, message, ...) TLOG(::tavik::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TLOG_TRACE(target, message, ...) TLOG(::tavik::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
