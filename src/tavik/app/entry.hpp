#pragma once

namespace tavik::app {

// The whole life of a `tavik` process: UI language, command line, logging, runtime, command.
// Returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tavik::app
