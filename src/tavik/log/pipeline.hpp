#pragma once
// Installing the process-wide logging pipeline: one filter for every output, a console output
// and, in the daemon, the queued daily file.

#include <memory>
#include <string>

#include "tavik/log/file_writer.hpp"

namespace tavik::log {

enum class Console { None, Stdout, Stderr };

struct PipelineOptions {
    std::string directive;  // filter directive text, read leniently
    Console console = Console::Stdout;
    bool colour = true;                  // ANSI styling on the console (never in the file)
    std::shared_ptr<QueuedWriter> file;  // optional; when set, the console's lines go through it too
};

// Replaces the pipeline. Until the first call, events at INFO and above of the program's own
// targets go to standard error without colour.
void install(PipelineOptions options);

// Console colour stays on unless NO_COLOR is set to a non-empty value.
bool colour_from_env();

}  // namespace tavik::log
