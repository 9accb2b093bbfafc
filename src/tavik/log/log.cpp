#include "tavik/log/log.hpp"

#include <cstdio>
#include <mutex>

#include "tavik/error.hpp"

namespace tavik::log {

// Stand-in pipeline until the full one is installed: INFO and above of our own targets to stderr.

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

Field::Field(std::string_view n, const tavik::Error& e) : name(n), value(e.chain_text()) {}

bool enabled(Level level, std::string_view target) {
    return level <= Level::Info && (target.starts_with("tavik") || target.starts_with("kelm_pc_core"));
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    static std::mutex mu;
    std::string line = fmt::format("{:>5} {}: {}", level_name(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavik::log
