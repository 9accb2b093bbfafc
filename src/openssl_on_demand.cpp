// Binds the stubs of src/openssl_on_demand.S to the shared libssl (and the libcrypto it brings)
// on the first call of any OpenSSL function. The command line links this in place of OpenSSL's
// archives (see CMakeLists.txt): most commands never call OpenSSL and so never load it, the
// daemon loads it when it first hashes, encrypts or opens a TLS connection, and libcurl, which
// links the same shared libssl, then finds it loaded rather than mapping a second OpenSSL.
//
// A call cannot return an error of ours, so a missing library or function ends the process
// with a message: the same outcome as a program whose loader cannot find a library it needs.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/opensslv.h>

namespace {

#define TAVIK_STRINGIFY_(x) #x
#define TAVIK_STRINGIFY(x) TAVIK_STRINGIFY_(x)
constexpr const char* kLibrary = "libssl.so." TAVIK_STRINGIFY(OPENSSL_SHLIB_VERSION);

// In the order of the stubs' slots.
constexpr const char* kNames[] = {
#define TAVIK_OPENSSL(name) #name,
#include "openssl_functions.inc"
#undef TAVIK_OPENSSL
};
constexpr std::size_t kPage = 4096;
static_assert(sizeof(kNames) <= kPage, "the slots take one page");

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "tavik: OpenSSL could not be loaded: %s\n", why);
    std::abort();
}

}  // namespace

// Read by the stubs. A page of its own, made read-only once bound, so that no stray write can
// redirect a call into OpenSSL afterwards (as the loader's RELRO does for its own tables).
extern "C" {
[[gnu::visibility("hidden")]] alignas(kPage) void* tavik_openssl_slots[kPage / sizeof(void*)];
[[gnu::visibility("hidden")]] void tavik_openssl_bind();
}

void tavik_openssl_bind() {
    static std::once_flag bound;
    std::call_once(bound, [] {
        void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) fail(::dlerror());
        std::size_t slot = 0;
        for (const char* name : kNames) {
            void* function = ::dlsym(library, name);  // finds libcrypto's functions too
            if (function == nullptr) {
                char why[128];
                std::snprintf(why, sizeof why, "%s lacks %s", kLibrary, name);
                fail(why);
            }
            __atomic_store_n(&tavik_openssl_slots[slot++], function, __ATOMIC_RELEASE);
        }
        if (::mprotect(tavik_openssl_slots, sizeof tavik_openssl_slots, PROT_READ) != 0)
            std::perror("tavik: could not protect the OpenSSL bindings");
    });
}
