// Defaults of the sanitizer runtime in sanitized builds (linked only into those).
//
// Leak reports are off: a replaced logging pipeline is deliberately never freed, so a thread
// that still reads the old one never touches freed memory, and process-wide pools live until
// exit. Everything else the address sanitizer finds stops the program.

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
