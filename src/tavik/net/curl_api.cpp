#include "tavik/net/curl_api.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace tavik::net::curl {

namespace {

const Api* table = nullptr;

Result<const Api*> open_library() {
    // RTLD_LOCAL: curl's dependencies must not stand in for symbols of the rest of the program.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", kLibrary, why ? why : "unknown reason"));
    }
    static Api api;
    std::string missing;
    auto resolve = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        if (!slot) missing += missing.empty() ? name : std::string(", ") + name;
    };
    resolve(api.global_init, "curl_global_init");
    resolve(api.easy_init, "curl_easy_init");
    resolve(api.easy_cleanup, "curl_easy_cleanup");
    resolve(api.easy_setopt, "curl_easy_setopt");
    resolve(api.easy_getinfo, "curl_easy_getinfo");
    resolve(api.easy_perform, "curl_easy_perform");
    resolve(api.easy_pause, "curl_easy_pause");
    resolve(api.easy_strerror, "curl_easy_strerror");
    resolve(api.multi_init, "curl_multi_init");
    resolve(api.multi_cleanup, "curl_multi_cleanup");
    resolve(api.multi_setopt, "curl_multi_setopt");
    resolve(api.multi_add_handle, "curl_multi_add_handle");
    resolve(api.multi_remove_handle, "curl_multi_remove_handle");
    resolve(api.multi_socket_action, "curl_multi_socket_action");
    resolve(api.multi_info_read, "curl_multi_info_read");
    resolve(api.multi_strerror, "curl_multi_strerror");
    resolve(api.slist_append, "curl_slist_append");
    resolve(api.slist_free_all, "curl_slist_free_all");
    if (!missing.empty()) return fail(fmt::format("{} lacks {}", kLibrary, missing));
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return fail(fmt::format("{} failed to initialise: {}", kLibrary, api.easy_strerror(rc)));
    // Kept loaded for the life of the process: curl's TLS and resolver state cannot be unloaded.
    return &api;
}

}  // namespace

Result<const Api*> load() {
    static const Result<const Api*> loaded = [] {
        auto r = open_library();
        if (r) table = *r;
        return r;
    }();
    return loaded;
}

const Api& detail::loaded() {
    if (!table) std::abort();  // a curl handle without load(): a programming error
    return *table;
}

}  // namespace tavik::net::curl
