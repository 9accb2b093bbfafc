#pragma once
// A shared library opened at run time for the few functions of it that we call, so that a
// program start never pays for it and a missing library is an error value, not a failed start.
//
//     TRY(auto lib, io::SharedLibrary::open("libfoo.so.1"));
//     lib.resolve(api.foo_new, "foo_new");
//     lib.resolve(api.foo_free, "foo_free");
//     TRY(lib.complete());          // "libfoo.so.1 lacks foo_free" when one was not found
//
// The library stays mapped for the life of the process: the callers keep function pointers
// into it, and libraries with global state (TLS, GLib) cannot be unloaded safely.

#include <string>

#include "tavik/error.hpp"

namespace tavik::io {

class SharedLibrary {
public:
    // RTLD_NOW | RTLD_LOCAL: its symbols, and those of its own dependencies, never stand in for
    // symbols of the rest of the program. "<name> could not be loaded: <why>" on failure.
    static Result<SharedLibrary> open(std::string name);

    // Sets `slot` to the function `symbol`, or to null and notes it as missing. A handle finds
    // the symbols of the library's own dependencies too.
    template <class F>
    void resolve(F& slot, const char* symbol) {
        slot = reinterpret_cast<F>(find(symbol));
    }

    // Fails with "<name> lacks <a>, <b>" when some symbol was not found.
    Result<void> complete() const;

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* find(const char* symbol);

    void* handle_;
    std::string name_;
    std::string missing_;
};

}  // namespace tavik::io
