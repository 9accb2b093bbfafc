#include "tavik/secret/libsecret_api.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tavik::secret::glib {

namespace {

Result<const Api*> open_library(const std::string& library) {
    // RTLD_LOCAL: nothing else in the process should bind to these symbols by accident.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", library, why ? why : "unknown reason"));
    }
    auto api = std::make_unique<Api>();
    std::string missing;
    // A handle from dlopen finds the symbols of the library's own dependencies too, so GLib,
    // GObject and GIO need no handle of their own.
#define TAVIK_LIBSECRET_RESOLVE(name, type)                                          \
    api->name = reinterpret_cast<std::type_identity_t<type>>(::dlsym(handle, #name)); \
    if (!api->name) missing += missing.empty() ? #name : ", " #name;
    TAVIK_LIBSECRET_FUNCTIONS(TAVIK_LIBSECRET_RESOLVE)
#undef TAVIK_LIBSECRET_RESOLVE
    if (!missing.empty()) {
        // Mapped and initialised already; unloading GLib again is not safe, so it stays.
        return fail(fmt::format("{} lacks {}", library, missing));
    }
    return api.release();  // lives as long as the process, like the library
}

}  // namespace

Result<const Api*> load(const std::string& library) {
    static std::mutex mu;
    static std::map<std::string, Result<const Api*>, std::less<>> loaded;
    std::lock_guard lock(mu);
    auto it = loaded.find(library);
    if (it == loaded.end()) it = loaded.emplace(library, open_library(library)).first;
    return it->second;
}

}  // namespace tavik::secret::glib
