#include "tavik/secret/libsecret_store.hpp"

#include <libsecret/secret.h>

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

// The state of one asynchronous call, shared with GLib's callbacks.
struct Call {
    GAsyncResult* result = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    bool done = false;
    bool timed_out = false;
    bool abandoned = false;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->done = true;
}

gboolean on_abandon(gpointer data) {
    static_cast<Call*>(data)->abandoned = true;
    return G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    GSource* grace = g_timeout_source_new(kCancelGraceMs);
    g_source_set_callback(grace, on_abandon, call, nullptr);
    g_source_attach(grace, g_main_context_get_thread_default());
    g_source_unref(grace);
    return G_SOURCE_REMOVE;
}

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

// Runs one libsecret call on a private main context of this thread, so it neither needs nor
// disturbs any other loop, and cancels it when the time bound passes. `finish` turns the
// result into ours; it is called with the GError slot to fill.
template <class T, class Start, class Finish>
CredentialResult<T> run_bounded(std::chrono::milliseconds timeout, Start&& start, Finish&& finish) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* call = new Call;
    start(call->cancellable, on_done, call);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer, on_timeout, call, nullptr);
    g_source_attach(timer, context);
    while (!call->done && !call->abandoned) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);

    if (!call->done) {
        // The call never came back; its callback may still fire one day, so `call` stays alive.
        g_main_context_unref(context);
        return std::unexpected(CredentialError{
            CredentialError::Kind::Failed,
            Error(fmt::format("Secret Service did not answer within {} ms", timeout.count()))});
    }
    GError* error = nullptr;
    CredentialResult<T> out = finish(call->result, &error);
    if (error) {
        if (call->timed_out && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            out = std::unexpected(CredentialError{
                CredentialError::Kind::Failed,
                Error(fmt::format("Secret Service did not answer within {} ms", timeout.count()))});
        else
            out = std::unexpected(CredentialError{
                is_unavailable(error) ? CredentialError::Kind::Unavailable : CredentialError::Kind::Failed,
                Error(error->message ? error->message : "Secret Service error")});
        g_error_free(error);
    }
    g_object_unref(call->result);
    g_object_unref(call->cancellable);
    delete call;
    g_main_context_unref(context);
    return out;
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

CredentialResult<std::optional<std::string>> LibsecretStore::read(std::string_view service,
                                                                  std::string_view account) {
    Attributes attrs(service, account);
    return run_bounded<std::optional<std::string>>(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_lookupv(&kSchema, attrs.table, c, cb, data);
        },
        [](GAsyncResult* result, GError** error) -> CredentialResult<std::optional<std::string>> {
            SecretValue* value = secret_password_lookup_binary_finish(result, error);
            if (!value) return std::optional<std::string>{};  // not found, or *error is set
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string text(bytes, length);
            secret_value_unref(value);
            if (!redact::is_valid_utf8(text))
                return std::unexpected(CredentialError{CredentialError::Kind::Failed,
                                                       Error("stored secret is not valid UTF-8")});
            return std::optional<std::string>(std::move(text));
        });
}

CredentialResult<void> LibsecretStore::write(std::string_view service, std::string_view account,
                                             std::string_view label, std::string_view secret) {
    Attributes attrs(service, account);
    std::string label_text(label);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    auto out = run_bounded<void>(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_storev_binary(&kSchema, attrs.table, SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                          value, c, cb, data);
        },
        [](GAsyncResult* result, GError** error) -> CredentialResult<void> {
            secret_password_store_finish(result, error);
            return {};
        });
    secret_value_unref(value);
    return out;
}

CredentialResult<bool> LibsecretStore::remove(std::string_view service, std::string_view account) {
    Attributes attrs(service, account);
    return run_bounded<bool>(
        timeout_,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clearv(&kSchema, attrs.table, c, cb, data);
        },
        [](GAsyncResult* result, GError** error) -> CredentialResult<bool> {
            return secret_password_clear_finish(result, error) == TRUE;
        });
}

}  // namespace tavik::secret
