/*
 * Wraps dlopen and dlsym so that a failed load is an error at once, while missing symbols are
 * gathered and reported together by complete().
 */
#include "tavik/io/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tavik::io {

Result<SharedLibrary> SharedLibrary::open(std::string name) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read straight after the failure, since dlerror reports only the latest error and may
        // return null.
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", name, why ? why : "unknown reason"));
    }
    return SharedLibrary(handle, std::move(name));
}

void* SharedLibrary::find(const char* symbol) {
    void* found = ::dlsym(handle_, symbol);
    if (!found) {
        if (!missing_.empty()) missing_ += ", ";
        missing_ += symbol;
    }
    return found;
}

Result<void> SharedLibrary::complete() const {
    if (!missing_.empty()) return fail(fmt::format("{} lacks {}", name_, missing_));
    return {};
}

}  // namespace tavik::io
