#pragma once
// The few GLib, GIO and libsecret functions the Secret Service store calls, loaded with dlopen on
// first use rather than linked. libsecret drags in GIO, GLib, GObject and gcrypt (and through
// them a dozen more libraries); linking them made every command pay for mapping and relocating
// them before main, although only a secret operation ever needs them.
//
// Only what the store uses is declared here, in the form its callers rely on: handles it never
// looks inside stay incomplete types; the two records it reads (an error, a list cell) and the
// schema it hands over are spelled out with the layout these C libraries document as stable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tavik/error.hpp"

namespace tavik::secret::glib {

using Bool = int;  // GLib's boolean: an int, 0 or 1
using Quark = std::uint32_t;

struct HashTable;
struct MainContext;
struct Cancellable;
struct Source;
struct Object;
struct AsyncResult;
struct DBusConnection;
struct Variant;
struct VariantType;
struct SecretValue;
struct SecretItem;
struct SecretService;

struct GError {
    Quark domain;
    int code;
    char* message;
};

struct List {
    void* data;
    List* next;
    List* prev;
};

using AsyncReadyCallback = void (*)(Object* source, AsyncResult* result, void* data);
using SourceFunc = Bool (*)(void* data);
using DestroyNotify = void (*)(void* data);
using HashFunc = unsigned (*)(const void* key);
using EqualFunc = Bool (*)(const void* a, const void* b);

// A variant type is its type string: GLib's own checked cast returns the pointer unchanged.
inline const VariantType* variant_type(const char* type_string) {
    return reinterpret_cast<const VariantType*>(type_string);
}

constexpr int kBusTypeSession = 2;
constexpr int kDBusCallFlagsNone = 0;
constexpr Bool kSourceRemove = 0;
constexpr int kIoErrorCancelled = 19;

// The D-Bus error codes that mean nobody offers the service (rather than that it failed).
namespace dbus_error {
constexpr int kServiceUnknown = 2;
constexpr int kNameHasNoOwner = 3;
constexpr int kNoServer = 11;
constexpr int kSpawnFirst = 23;  // exec failed ... file invalid: the bus could not start it
constexpr int kSpawnLast = 33;
}  // namespace dbus_error

struct SecretSchemaAttribute {
    const char* name;
    int type;
};

// libsecret reads a schema by value through a pointer, up to its first unnamed attribute.
struct SecretSchema {
    const char* name;
    int flags;
    SecretSchemaAttribute attributes[32];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

constexpr int kSchemaDontMatchName = 1 << 1;
constexpr int kSchemaAttributeString = 0;
constexpr int kSearchAll = 1 << 1;
constexpr int kSearchUnlock = 1 << 2;
constexpr const char* kCollectionDefault = "default";

// name, then the function's type. Every entry must resolve, or the library counts as missing.
#define TAVIK_LIBSECRET_FUNCTIONS(X)                                                                                   \
    X(g_hash_table_new, HashTable* (*)(HashFunc, EqualFunc))                                                           \
    X(g_hash_table_insert, Bool (*)(HashTable*, void*, void*))                                                         \
    X(g_hash_table_unref, void (*)(HashTable*))                                                                        \
    X(g_str_hash, unsigned (*)(const void*))                                                                           \
    X(g_str_equal, Bool (*)(const void*, const void*))                                                                 \
    X(g_error_free, void (*)(GError*))                                                                                 \
    X(g_io_error_quark, Quark (*)())                                                                                   \
    X(g_dbus_error_quark, Quark (*)())                                                                                 \
    X(g_object_ref, void* (*)(void*))                                                                                  \
    X(g_object_unref, void (*)(void*))                                                                                 \
    X(g_list_free_full, void (*)(List*, DestroyNotify))                                                                \
    X(g_main_context_new, MainContext* (*)())                                                                          \
    X(g_main_context_push_thread_default, void (*)(MainContext*))                                                      \
    X(g_main_context_pop_thread_default, void (*)(MainContext*))                                                       \
    X(g_main_context_unref, void (*)(MainContext*))                                                                    \
    X(g_main_context_iteration, Bool (*)(MainContext*, Bool))                                                          \
    X(g_cancellable_new, Cancellable* (*)())                                                                           \
    X(g_cancellable_cancel, void (*)(Cancellable*))                                                                    \
    X(g_timeout_source_new, Source* (*)(unsigned))                                                                     \
    X(g_source_set_callback, void (*)(Source*, SourceFunc, void*, DestroyNotify))                                      \
    X(g_source_attach, unsigned (*)(Source*, MainContext*))                                                            \
    X(g_source_destroy, void (*)(Source*))                                                                             \
    X(g_source_unref, void (*)(Source*))                                                                               \
    X(g_variant_new, Variant* (*)(const char*, ...))                                                                   \
    X(g_variant_get, void (*)(Variant*, const char*, ...))                                                             \
    X(g_variant_get_child, void (*)(Variant*, std::size_t, const char*, ...))                                          \
    X(g_variant_get_child_value, Variant* (*)(Variant*, std::size_t))                                                  \
    X(g_variant_n_children, std::size_t (*)(Variant*))                                                                 \
    X(g_variant_unref, void (*)(Variant*))                                                                             \
    X(g_bus_get_sync, DBusConnection* (*)(int, Cancellable*, GError**))                                                \
    X(g_dbus_connection_is_closed, Bool (*)(DBusConnection*))                                                          \
    X(g_dbus_connection_call_sync,                                                                                     \
      Variant* (*)(DBusConnection*, const char* bus_name, const char* path, const char* interface, const char* method, \
                   Variant* args, const VariantType* reply, int flags, int timeout_ms, Cancellable*, GError**))        \
    X(secret_value_new, SecretValue* (*)(const char*, std::ptrdiff_t, const char* content_type))                       \
    X(secret_value_get, const char* (*)(SecretValue*, std::size_t*))                                                   \
    X(secret_value_unref, void (*)(void*))                                                                             \
    X(secret_password_lookupv, void (*)(const SecretSchema*, HashTable*, Cancellable*, AsyncReadyCallback, void*))     \
    X(secret_password_lookup_binary_finish, SecretValue* (*)(AsyncResult*, GError**))                                  \
    X(secret_password_storev_binary,                                                                                   \
      void (*)(const SecretSchema*, HashTable*, const char* collection, const char* label, SecretValue*, Cancellable*, \
               AsyncReadyCallback, void*))                                                                             \
    X(secret_password_store_finish, Bool (*)(AsyncResult*, GError**))                                                  \
    X(secret_password_clearv, void (*)(const SecretSchema*, HashTable*, Cancellable*, AsyncReadyCallback, void*))      \
    X(secret_password_clear_finish, Bool (*)(AsyncResult*, GError**))                                                  \
    X(secret_service_search,                                                                                           \
      void (*)(SecretService*, const SecretSchema*, HashTable*, int flags, Cancellable*, AsyncReadyCallback, void*))   \
    X(secret_service_search_finish, List* (*)(SecretService*, AsyncResult*, GError**))                                 \
    X(secret_item_set_secret, void (*)(SecretItem*, SecretValue*, Cancellable*, AsyncReadyCallback, void*))            \
    X(secret_item_set_secret_finish, Bool (*)(SecretItem*, AsyncResult*, GError**))

struct Api {
#define TAVIK_LIBSECRET_MEMBER(name, type) std::type_identity_t<type> name = nullptr;
    TAVIK_LIBSECRET_FUNCTIONS(TAVIK_LIBSECRET_MEMBER)
#undef TAVIK_LIBSECRET_MEMBER
};

// libsecret's run-time name (its soname); GIO, GLib and GObject come in as its dependencies.
inline constexpr const char* kLibsecretLibrary = "libsecret-1.so.0";

// The functions of `library`, loaded on the first call for that name and kept for the life of
// the process (GLib cannot be unloaded). An error when the library or one of the functions is
// missing; that answer is kept too.
Result<const Api*> load(const std::string& library = kLibsecretLibrary);

}  // namespace tavik::secret::glib
