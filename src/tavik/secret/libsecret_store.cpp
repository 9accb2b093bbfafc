#include "tavik/secret/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tavik/redact/redact.hpp"

namespace tavik::secret {

namespace {

// No schema name is matched, so items stored by other tools with the same two attributes count.
const SecretSchema kSchema = {
    "org.tavik.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// How long a cancelled call may take to report its cancellation before it is abandoned.
constexpr guint kCancelGraceMs = 500;

struct Attributes {
    std::string service, account;
    GHashTable* table;

    Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

bool is_unavailable(const GError* e) {
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED;  // the bus itself failed
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return true;
        default:
            return false;
    }
}

// The session bus, shared by every call of the process. libsecret lets go of the bus when a
// call fails, so without this reference a bus without a Secret Service would be connected to
// and authenticated with afresh on every read. A connection the bus has closed is replaced;
// no bus at all is looked for again on the next call.
GDBusConnection* session_bus(GError** error) {
    static std::mutex mu;
    static GDBusConnection* held = nullptr;
    std::lock_guard lock(mu);
    if (held && g_dbus_connection_is_closed(held)) {
        g_object_unref(held);
        held = nullptr;
    }
    if (!held) held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    return held ? G_DBUS_CONNECTION(g_object_ref(held)) : nullptr;
}

constexpr const char* kServiceName = "org.freedesktop.secrets";

bool bus_answer_true(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* type,
                     int timeout_ms, bool (*judge)(GVariant*)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, type,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
    if (!reply) return true;  // the bus could not tell: let libsecret find out
    bool yes = judge(reply);
    g_variant_unref(reply);
    return yes;
}

// A failed libsecret call costs about ten bus round trips; asking the bus whether anyone owns or
// could start the Secret Service costs one or two, which keeps the common headless case cheap.
std::optional<CredentialError> check_service_present(std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GDBusConnection* bus = session_bus(&error);
    if (!bus) {
        CredentialError out{CredentialError::Kind::Unavailable,
                            Error(error && error->message ? error->message : "no session bus")};
        if (error) g_error_free(error);
        return out;
    }
    const int ms = static_cast<int>(timeout.count());
    bool present =
        bus_answer_true(bus, "NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), ms,
                        [](GVariant* r) {
                            gboolean owned = FALSE;
                            g_variant_get(r, "(b)", &owned);
                            return owned == TRUE;
                        }) ||
        bus_answer_true(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), ms, [](GVariant* r) {
            GVariant* names = g_variant_get_child_value(r, 0);
            bool found = false;
            gsize n = g_variant_n_children(names);
            for (gsize i = 0; i < n && !found; ++i) {
                const gchar* name = nullptr;
                g_variant_get_child(names, i, "&s", &name);
                found = g_strcmp0(name, kServiceName) == 0;
            }
            g_variant_unref(names);
            return found;
        });
    g_object_unref(bus);
    if (present) return std::nullopt;
    return CredentialError{CredentialError::Kind::Unavailable,
                           Error("no Secret Service on the session bus (org.freedesktop.secrets)")};
}

// A run of libsecret calls on a private main context of this thread, so that they neither need
// nor disturb any other loop, all under one time bound: when it passes, the calls are cancelled.
class BoundedCalls {
public:
    // `wait` is what is left of the operation's `bound`, which the timeout error names.
    BoundedCalls(std::chrono::milliseconds wait, std::chrono::milliseconds bound) : timeout_(bound) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        cancellable_ = g_cancellable_new();
        timer_ = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(timer_, on_timeout, this, nullptr);
        g_source_attach(timer_, context_);
    }
    ~BoundedCalls() {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        if (grace_) {
            g_source_destroy(grace_);
            g_source_unref(grace_);
        }
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // Starts one call and waits for it. The result (owned by the caller), or nullptr when the
    // call did not even report its cancellation in time.
    template <class Start>
    GAsyncResult* run(Start&& start) {
        // Heap state: an abandoned call may still complete one day and must find it alive.
        auto* call = new Call;
        start(cancellable_, on_done, call);
        while (!call->done && !abandoned_) g_main_context_iteration(context_, TRUE);
        if (!call->done) return nullptr;
        GAsyncResult* result = call->result;
        delete call;
        return result;
    }

    CredentialError error_from(GError* error) const {
        CredentialError out{CredentialError::Kind::Failed, Error("Secret Service error")};
        if (!error || (timed_out_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
            out.error = timeout_error();
        else {
            if (is_unavailable(error)) out.kind = CredentialError::Kind::Unavailable;
            if (error->message) out.error = Error(error->message);
        }
        if (error) g_error_free(error);
        return out;
    }

    Error timeout_error() const {
        return Error(fmt::format("Secret Service did not answer within {} ms", timeout_.count()));
    }

private:
    struct Call {
        GAsyncResult* result = nullptr;
        bool done = false;
    };

    static void on_done(GObject*, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        call->result = G_ASYNC_RESULT(g_object_ref(result));
        call->done = true;
    }
    static gboolean on_timeout(gpointer data) {
        auto* self = static_cast<BoundedCalls*>(data);
        self->timed_out_ = true;
        g_cancellable_cancel(self->cancellable_);
        self->grace_ = g_timeout_source_new(kCancelGraceMs);
        g_source_set_callback(self->grace_, on_abandon, self, nullptr);
        g_source_attach(self->grace_, self->context_);
        return G_SOURCE_REMOVE;
    }
    static gboolean on_abandon(gpointer data) {
        static_cast<BoundedCalls*>(data)->abandoned_ = true;
        return G_SOURCE_REMOVE;
    }

    std::chrono::milliseconds timeout_;
    GMainContext* context_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GSource* timer_ = nullptr;
    GSource* grace_ = nullptr;
    bool timed_out_ = false;
    bool abandoned_ = false;
};

std::unexpected<CredentialError> timed_out(const BoundedCalls& calls) {
    return std::unexpected(CredentialError{CredentialError::Kind::Failed, calls.timeout_error()});
}

// What is left of one operation's time bound after the presence check (never nothing, so that
// a slow check still lets the call itself report how it ends).
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point started, std::chrono::milliseconds bound) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::max(bound - spent, std::chrono::milliseconds(50));
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

CredentialResult<std::optional<std::string>> LibsecretStore::read(std::string_view service,
                                                                  std::string_view account) {
    const auto started = std::chrono::steady_clock::now();
    if (auto absent = check_service_present(timeout_)) return std::unexpected(std::move(*absent));
    Attributes attrs(service, account);
    BoundedCalls calls(remaining(started, timeout_), timeout_);
    GAsyncResult* result = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(&kSchema, attrs.table, c, cb, data);
    });
    if (!result) return timed_out(calls);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(result, &error);
    g_object_unref(result);
    if (error) return std::unexpected(calls.error_from(error));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes, length);
    secret_value_unref(value);
    if (!redact::is_valid_utf8(text))
        return std::unexpected(
            CredentialError{CredentialError::Kind::Failed, Error("stored secret is not valid UTF-8")});
    return std::optional<std::string>(std::move(text));
}

CredentialResult<void> LibsecretStore::write(std::string_view service, std::string_view account,
                                             std::string_view label, std::string_view secret) {
    const auto started = std::chrono::steady_clock::now();
    if (auto absent = check_service_present(timeout_)) return std::unexpected(std::move(*absent));
    Attributes attrs(service, account);
    BoundedCalls calls(remaining(started, timeout_), timeout_);
    // An entry that already exists keeps its label and other attributes and only gets the new
    // secret: creating one beside it would leave two entries (one made by another tool, say)
    // that a read might pick either of.
    GAsyncResult* result = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(nullptr, &kSchema, attrs.table,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), c, cb, data);
    });
    if (!result) return timed_out(calls);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, result, &error);
    g_object_unref(result);
    if (error) return std::unexpected(calls.error_from(error));

    std::unique_ptr<SecretValue, void (*)(SecretValue*)> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
        [](SecretValue* v) { secret_value_unref(v); });
    CredentialResult<void> out;
    if (items) {
        auto* item = SECRET_ITEM(items->data);
        result = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_item_set_secret(item, value.get(), c, cb, data);
        });
        if (!result)
            out = timed_out(calls);
        else {
            secret_item_set_secret_finish(item, result, &error);
            g_object_unref(result);
            if (error) out = std::unexpected(calls.error_from(error));
        }
    } else {
        std::string label_text(label);
        result = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_storev_binary(&kSchema, attrs.table, SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                          value.get(), c, cb, data);
        });
        if (!result)
            out = timed_out(calls);
        else {
            secret_password_store_finish(result, &error);
            g_object_unref(result);
            if (error) out = std::unexpected(calls.error_from(error));
        }
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

CredentialResult<bool> LibsecretStore::remove(std::string_view service, std::string_view account) {
    const auto started = std::chrono::steady_clock::now();
    if (auto absent = check_service_present(timeout_)) return std::unexpected(std::move(*absent));
    Attributes attrs(service, account);
    BoundedCalls calls(remaining(started, timeout_), timeout_);
    GAsyncResult* result = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clearv(&kSchema, attrs.table, c, cb, data);
    });
    if (!result) return timed_out(calls);
    GError* error = nullptr;
    bool removed = secret_password_clear_finish(result, &error) == TRUE;
    g_object_unref(result);
    if (error) return std::unexpected(calls.error_from(error));
    return removed;
}

}  // namespace tavik::secret
