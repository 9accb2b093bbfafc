/*
 * Hands the process arguments to run_main and returns its exit status.
 */
#include "tavik/app/entry.hpp"

int main(int argc, char** argv) { return tavik::app::run_main(argc, argv); }
