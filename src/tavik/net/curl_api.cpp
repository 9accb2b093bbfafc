/*
 * Opens libcurl at run time, fills a table with its functions and initialises it. load() does this
 * on the first call and publishes the table; the wrappers in the header then reach it through
 * detail::loaded(), so load() must have succeeded before any of them runs.
 */
#include "tavik/net/curl_api.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tavik/io/shared_library.hpp"

namespace tavik::net::curl {

namespace {

const Api* table = nullptr;
std::atomic<bool> table_ready{false};  // set once `table` is

Result<const Api*> open_library() {
    auto lib = io::SharedLibrary::open(kLibrary);
    if (!lib) return std::unexpected(std::move(lib.error()));
    // Static because its address is handed out and used long after this function has returned.
    static Api api;
    lib->resolve(api.global_init, "curl_global_init");
    lib->resolve(api.easy_init, "curl_easy_init");
    lib->resolve(api.easy_cleanup, "curl_easy_cleanup");
    lib->resolve(api.easy_setopt, "curl_easy_setopt");
    lib->resolve(api.easy_getinfo, "curl_easy_getinfo");
    lib->resolve(api.easy_perform, "curl_easy_perform");
    lib->resolve(api.easy_pause, "curl_easy_pause");
    lib->resolve(api.easy_strerror, "curl_easy_strerror");
    lib->resolve(api.multi_init, "curl_multi_init");
    lib->resolve(api.multi_cleanup, "curl_multi_cleanup");
    lib->resolve(api.multi_setopt, "curl_multi_setopt");
    lib->resolve(api.multi_add_handle, "curl_multi_add_handle");
    lib->resolve(api.multi_remove_handle, "curl_multi_remove_handle");
    lib->resolve(api.multi_socket_action, "curl_multi_socket_action");
    lib->resolve(api.multi_info_read, "curl_multi_info_read");
    lib->resolve(api.multi_strerror, "curl_multi_strerror");
    lib->resolve(api.slist_append, "curl_slist_append");
    lib->resolve(api.slist_free_all, "curl_slist_free_all");
    // Checked before the first call through the table, since global_init and easy_strerror are
    // used right below.
    if (auto done = lib->complete(); !done) return std::unexpected(std::move(done.error()));
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return fail(fmt::format("{} failed to initialise: {}", kLibrary, api.easy_strerror(rc)));
    // Kept loaded for the life of the process: curl's TLS and resolver state cannot be unloaded.
    return &api;
}

}  // namespace

Result<const Api*> load() {
    // The static's initialiser runs once even when several threads arrive together; the others
    // wait for it. A failure is kept as well, so later calls return the same error without trying
    // again.
    static const Result<const Api*> loaded = [] {
        auto r = open_library();
        if (r) {
            table = *r;
            // The release store comes after `table` is written and pairs with the acquire in
            // loaded_already(): a thread that sees true also sees the pointer.
            table_ready.store(true, std::memory_order_release);
        }
        return r;
    }();
    return loaded;
}

bool loaded_already() { return table_ready.load(std::memory_order_acquire); }

const Api& detail::loaded() {
    if (!table) std::abort();  // a curl handle without load(): a programming error
    return *table;
}

}  // namespace tavik::net::curl
