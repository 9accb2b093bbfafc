// Tavik: the desktop shell. Everything starts in run().
#include "tavik/desktop/shell/shell.hpp"

int main(int argc, char** argv) { return tavik::desktop::shell::run(argc, argv); }
