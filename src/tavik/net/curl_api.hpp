#pragma once
// libcurl, loaded with dlopen on first use rather than linked. It brings some thirty libraries
// (two TLS stacks, Kerberos, LDAP, SSH, IDN, compression) that every command paid to map and
// relocate before main, although most commands never leave the machine. Types and constants
// come from curl's own header; the functions are reached through the wrappers below, which
// stand in for curl's functions of the same name after the curl_ prefix.

#include <curl/curl.h>

#include "tavik/error.hpp"

namespace tavik::net::curl {

// The run-time name of libcurl (its soname).
inline constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_pause)(CURL*, int bitmask);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int ev_bitmask, int* running_handles);
    CURLMsg* (*multi_info_read)(CURLM*, int* msgs_in_queue);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Loads libcurl and runs its global initialisation, once per process; later calls give the same
// answer. An error when the library or one of its functions is missing.
Result<const Api*> load();
// Whether load() has already succeeded (a cheap check, from any thread).
bool loaded_already();

namespace detail {
const Api& loaded();
}  // namespace detail

// The wrappers below may be called only once load() has succeeded: every transfer starts with
// it, and handles exist only after it.
inline CURL* easy_init() { return detail::loaded().easy_init(); }
inline void easy_cleanup(CURL* e) { detail::loaded().easy_cleanup(e); }
template <class T>
CURLcode easy_setopt(CURL* e, CURLoption option, T value) {
    return detail::loaded().easy_setopt(e, option, value);
}
template <class T>
CURLcode easy_getinfo(CURL* e, CURLINFO info, T* out) {
    return detail::loaded().easy_getinfo(e, info, out);
}
inline CURLcode easy_perform(CURL* e) { return detail::loaded().easy_perform(e); }
inline CURLcode easy_pause(CURL* e, int bitmask) { return detail::loaded().easy_pause(e, bitmask); }
inline const char* easy_strerror(CURLcode code) { return detail::loaded().easy_strerror(code); }
inline CURLM* multi_init() { return detail::loaded().multi_init(); }
inline CURLMcode multi_cleanup(CURLM* m) { return detail::loaded().multi_cleanup(m); }
template <class T>
CURLMcode multi_setopt(CURLM* m, CURLMoption option, T value) {
    return detail::loaded().multi_setopt(m, option, value);
}
inline CURLMcode multi_add_handle(CURLM* m, CURL* e) { return detail::loaded().multi_add_handle(m, e); }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* e) { return detail::loaded().multi_remove_handle(m, e); }
inline CURLMcode multi_socket_action(CURLM* m, curl_socket_t fd, int events, int* running) {
    return detail::loaded().multi_socket_action(m, fd, events, running);
}
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return detail::loaded().multi_info_read(m, left); }
inline const char* multi_strerror(CURLMcode code) { return detail::loaded().multi_strerror(code); }
inline curl_slist* slist_append(curl_slist* list, const char* line) {
    return detail::loaded().slist_append(list, line);
}
inline void slist_free_all(curl_slist* list) { detail::loaded().slist_free_all(list); }

}  // namespace tavik::net::curl
