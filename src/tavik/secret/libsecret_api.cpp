#include "tavik/secret/libsecret_api.hpp"

#include <map>
#include <mutex>

#include "tavik/io/shared_library.hpp"

namespace tavik::secret::glib {

namespace {

Result<const Api*> open_library(const std::string& library) {
    auto lib = io::SharedLibrary::open(library);
    if (!lib) return std::unexpected(std::move(lib.error()));
    auto api = std::make_unique<Api>();
#define TAVIK_LIBSECRET_RESOLVE(name, type) lib->resolve(api->name, #name);
    TAVIK_LIBSECRET_FUNCTIONS(TAVIK_LIBSECRET_RESOLVE)
#undef TAVIK_LIBSECRET_RESOLVE
    // On failure GLib is mapped and initialised already; unloading it again is not safe, so it stays.
    if (auto done = lib->complete(); !done) return std::unexpected(std::move(done.error()));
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
