#include "tavik/secret/libsecret_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tavik/secret/libsecret_api.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::secret {

namespace {

using glib::Api;

// No schema name is matched, so items stored by other tools with the same two attributes count.
const glib::SecretSchema kSchema = {
    "org.tavik.Secret",
    glib::kSchemaDontMatchName,
    {
        {"service", glib::kSchemaAttributeString},
        {"account", glib::kSchemaAttributeString},
        {nullptr, glib::kSchemaAttributeString},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// How long a cancelled call may take to report its cancellation before it is abandoned.
constexpr unsigned kCancelGraceMs = 500;

struct Attributes {
    const Api& g;
    std::string service, account;
    glib::HashTable* table;

    Attributes(const Api& api, std::string_view s, std::string_view a) : g(api), service(s), account(a) {
        table = g.g_hash_table_new(g.g_str_hash, g.g_str_equal);
        g.g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g.g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g.g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

bool is_unavailable(const Api& g, const glib::GError* e) {
    if (e->domain == g.g_io_error_quark()) return e->code != glib::kIoErrorCancelled;  // the bus itself failed
    if (e->domain != g.g_dbus_error_quark()) return false;
    namespace code = glib::dbus_error;
    return e->code == code::kServiceUnknown || e->code == code::kNameHasNoOwner || e->code == code::kNoServer ||
           (e->code >= code::kSpawnFirst && e->code <= code::kSpawnLast);
}

// The session bus, shared by every call of the process. libsecret lets go of the bus when a
// call fails, so without this reference a bus without a Secret Service would be connected to
// and authenticated with afresh on every read. A connection the bus has closed is replaced;
// no bus at all is looked for again on the next call.
glib::DBusConnection* session_bus(const Api& g, glib::GError** error) {
    static std::mutex mu;
    static glib::DBusConnection* held = nullptr;
    std::lock_guard lock(mu);
    if (held && g.g_dbus_connection_is_closed(held)) {
        g.g_object_unref(held);
        held = nullptr;
    }
    if (!held) held = g.g_bus_get_sync(glib::kBusTypeSession, nullptr, error);
    return held ? static_cast<glib::DBusConnection*>(g.g_object_ref(held)) : nullptr;
}

constexpr const char* kServiceName = "org.freedesktop.secrets";

bool bus_answer_true(const Api& g, glib::DBusConnection* bus, const char* method, glib::Variant* args, const char* type,
                     int timeout_ms, bool (*judge)(const Api&, glib::Variant*)) {
    glib::Variant* reply = g.g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", method, args, glib::variant_type(type),
                                                         glib::kDBusCallFlagsNone, timeout_ms, nullptr, nullptr);
    if (!reply) return true;  // the bus could not tell: let libsecret find out
    bool yes = judge(g, reply);
    g.g_variant_unref(reply);
    return yes;
}

// A failed libsecret call costs about ten bus round trips; asking the bus whether anyone owns or
// could start the Secret Service costs one or two, which keeps the common headless case cheap.
std::optional<CredentialError> check_service_present(const Api& g, std::chrono::milliseconds timeout) {
    glib::GError* error = nullptr;
    glib::DBusConnection* bus = session_bus(g, &error);
    if (!bus) {
        CredentialError out{CredentialError::Kind::Unavailable,
                            Error(error && error->message ? error->message : "no session bus")};
        if (error) g.g_error_free(error);
        return out;
    }
    const int ms = static_cast<int>(timeout.count());
    bool present = bus_answer_true(g, bus, "NameHasOwner", g.g_variant_new("(s)", kServiceName), "(b)", ms,
                                   [](const Api& g, glib::Variant* r) {
                                       glib::Bool owned = 0;
                                       g.g_variant_get(r, "(b)", &owned);
                                       return owned != 0;
                                   }) ||
                   bus_answer_true(g, bus, "ListActivatableNames", nullptr, "(as)", ms,
                                   [](const Api& g, glib::Variant* r) {
                                       glib::Variant* names = g.g_variant_get_child_value(r, 0);
                                       bool found = false;
                                       std::size_t n = g.g_variant_n_children(names);
                                       for (std::size_t i = 0; i < n && !found; ++i) {
                                           const char* name = nullptr;
                                           g.g_variant_get_child(names, i, "&s", &name);
                                           found = name && std::strcmp(name, kServiceName) == 0;
                                       }
                                       g.g_variant_unref(names);
                                       return found;
                                   });
    g.g_object_unref(bus);
    if (present) return std::nullopt;
    return CredentialError{CredentialError::Kind::Unavailable,
                           Error("no Secret Service on the session bus (org.freedesktop.secrets)")};
}

// A run of libsecret calls on a private main context of this thread, so that they neither need
// nor disturb any other loop, all under one time bound: when it passes, the calls are cancelled.
class BoundedCalls {
public:
    // `wait` is what is left of the operation's `bound`, which the timeout error names.
    BoundedCalls(const Api& api, std::chrono::milliseconds wait, std::chrono::milliseconds bound)
        : g(api), timeout_(bound) {
        context_ = g.g_main_context_new();
        g.g_main_context_push_thread_default(context_);
        cancellable_ = g.g_cancellable_new();
        timer_ = g.g_timeout_source_new(static_cast<unsigned>(wait.count()));
        g.g_source_set_callback(timer_, on_timeout, this, nullptr);
        g.g_source_attach(timer_, context_);
    }
    ~BoundedCalls() {
        g.g_source_destroy(timer_);
        g.g_source_unref(timer_);
        if (grace_) {
            g.g_source_destroy(grace_);
            g.g_source_unref(grace_);
        }
        g.g_main_context_pop_thread_default(context_);
        g.g_object_unref(cancellable_);
        g.g_main_context_unref(context_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // Starts one call and waits for it. The result (owned by the caller), or nullptr when the
    // call did not even report its cancellation in time.
    template <class Start>
    glib::AsyncResult* run(Start&& start) {
        // Heap state: an abandoned call may still complete one day and must find it alive.
        auto* call = new Call{&g};
        start(cancellable_, on_done, call);
        while (!call->done && !abandoned_) g.g_main_context_iteration(context_, 1);
        if (!call->done) return nullptr;
        glib::AsyncResult* result = call->result;
        delete call;
        return result;
    }

    // Runs one call and gives what `finish` makes of its result (which is released afterwards);
    // a call cut off by the bound, or one whose finish reports a GError, is the failure.
    template <class Start, class Finish>
    auto complete(Start&& start, Finish&& finish) -> CredentialResult<decltype(finish(nullptr, nullptr))> {
        glib::AsyncResult* result = run(std::forward<Start>(start));
        if (!result) return std::unexpected(CredentialError{CredentialError::Kind::Failed, timeout_error()});
        glib::GError* error = nullptr;
        auto out = finish(result, &error);
        g.g_object_unref(result);
        if (error) return std::unexpected(error_from(error));
        return out;
    }

    CredentialError error_from(glib::GError* error) const {
        CredentialError out{CredentialError::Kind::Failed, Error("Secret Service error")};
        if (!error || (timed_out_ && error->domain == g.g_io_error_quark() && error->code == glib::kIoErrorCancelled))
            out.error = timeout_error();
        else {
            if (is_unavailable(g, error)) out.kind = CredentialError::Kind::Unavailable;
            if (error->message) out.error = Error(error->message);
        }
        if (error) g.g_error_free(error);
        return out;
    }

    Error timeout_error() const {
        return Error(fmt::format("Secret Service did not answer within {} ms", timeout_.count()));
    }

private:
    struct Call {
        const Api* g;
        glib::AsyncResult* result = nullptr;
        bool done = false;
    };

    static void on_done(glib::Object*, glib::AsyncResult* result, void* data) {
        auto* call = static_cast<Call*>(data);
        call->result = static_cast<glib::AsyncResult*>(call->g->g_object_ref(result));
        call->done = true;
    }
    static glib::Bool on_timeout(void* data) {
        auto* self = static_cast<BoundedCalls*>(data);
        const Api& g = self->g;
        self->timed_out_ = true;
        g.g_cancellable_cancel(self->cancellable_);
        self->grace_ = g.g_timeout_source_new(kCancelGraceMs);
        g.g_source_set_callback(self->grace_, on_abandon, self, nullptr);
        g.g_source_attach(self->grace_, self->context_);
        return glib::kSourceRemove;
    }
    static glib::Bool on_abandon(void* data) {
        static_cast<BoundedCalls*>(data)->abandoned_ = true;
        return glib::kSourceRemove;
    }

    const Api& g;
    std::chrono::milliseconds timeout_;
    glib::MainContext* context_ = nullptr;
    glib::Cancellable* cancellable_ = nullptr;
    glib::Source* timer_ = nullptr;
    glib::Source* grace_ = nullptr;
    bool timed_out_ = false;
    bool abandoned_ = false;
};

// What is left of one operation's time bound after the presence check (never nothing, so that
// a slow check still lets the call itself report how it ends).
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point started, std::chrono::milliseconds bound) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::max(bound - spent, std::chrono::milliseconds(50));
}

// GIO finds the session bus through DBUS_SESSION_BUS_ADDRESS, else at $XDG_RUNTIME_DIR/bus,
// else by starting one for the X display. Where none of the three is there (a headless daemon,
// a service unit) no bus can be found, and loading the library only to learn that would put its
// dozen dependencies into the process for good.
bool session_bus_may_exist() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("DISPLAY")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

// The loaded functions, after the check that someone on the session bus offers the service.
// A library that cannot be loaded is the same as no service: the caller goes to its fallback.
CredentialResult<const Api*> ready(const std::string& library, std::chrono::milliseconds timeout) {
    if (!session_bus_may_exist())
        return std::unexpected(CredentialError{
            CredentialError::Kind::Unavailable,
            Error("no session bus (neither DBUS_SESSION_BUS_ADDRESS, $XDG_RUNTIME_DIR/bus nor DISPLAY)")});
    auto api = glib::load(library);
    if (!api)
        return std::unexpected(
            CredentialError{CredentialError::Kind::Unavailable,
                            std::move(api.error()).context("Secret Service client library unavailable")});
    if (auto absent = check_service_present(**api, timeout)) return std::unexpected(std::move(*absent));
    return *api;
}

// One operation on the entry of (service, account): the loaded library, the entry's attributes
// and calls bounded by what the presence check left of the operation's time bound.
template <class T, class Body>
CredentialResult<T> on_entry(const std::string& library, std::chrono::milliseconds timeout, std::string_view service,
                             std::string_view account, Body&& body) {
    const auto started = std::chrono::steady_clock::now();
    auto api = ready(library, timeout);
    if (!api) return std::unexpected(std::move(api.error()));
    const Api& g = **api;
    Attributes attrs(g, service, account);
    BoundedCalls calls(g, remaining(started, timeout), timeout);
    return body(g, attrs, calls);
}

}  // namespace

LibsecretStore::LibsecretStore(std::chrono::milliseconds timeout, std::string library)
    : timeout_(timeout), library_(std::move(library)) {}

CredentialResult<std::optional<std::string>> LibsecretStore::read(std::string_view service, std::string_view account) {
    using Out = std::optional<std::string>;
    return on_entry<Out>(library_, timeout_, service, account,
                         [](const Api& g, Attributes& attrs, BoundedCalls& calls) -> CredentialResult<Out> {
                             auto value = calls.complete(
                                 [&](auto... call) { g.secret_password_lookupv(&kSchema, attrs.table, call...); },
                                 [&](auto... done) { return g.secret_password_lookup_binary_finish(done...); });
                             if (!value) return std::unexpected(std::move(value.error()));
                             if (!*value) return Out{};
                             std::size_t length = 0;
                             const char* bytes = g.secret_value_get(*value, &length);
                             std::string text(bytes, length);
                             g.secret_value_unref(*value);
                             if (!text::is_valid_utf8(text))
                                 return std::unexpected(CredentialError{CredentialError::Kind::Failed,
                                                                        Error("stored secret is not valid UTF-8")});
                             return Out(std::move(text));
                         });
}

CredentialResult<void> LibsecretStore::write(std::string_view service, std::string_view account, std::string_view label,
                                             std::string_view secret) {
    return on_entry<void>(
        library_, timeout_, service, account,
        [&](const Api& g, Attributes& attrs, BoundedCalls& calls) -> CredentialResult<void> {
            // An entry that already exists keeps its label and other attributes and only gets the new
            // secret: creating one beside it would leave two entries (one made by another tool, say)
            // that a read might pick either of.
            auto found = calls.complete(
                [&](auto... call) {
                    g.secret_service_search(nullptr, &kSchema, attrs.table, glib::kSearchAll | glib::kSearchUnlock,
                                            call...);
                },
                [&](auto... done) { return g.secret_service_search_finish(nullptr, done...); });
            if (!found) return std::unexpected(std::move(found.error()));
            glib::List* items = *found;

            auto unref_value = [&g](glib::SecretValue* v) { g.secret_value_unref(v); };
            std::unique_ptr<glib::SecretValue, decltype(unref_value)> value(
                g.secret_value_new(secret.data(), static_cast<std::ptrdiff_t>(secret.size()), "text/plain"),
                unref_value);
            CredentialResult<glib::Bool> stored;
            if (items) {
                auto* item = static_cast<glib::SecretItem*>(items->data);
                stored = calls.complete([&](auto... call) { g.secret_item_set_secret(item, value.get(), call...); },
                                        [&](auto... done) { return g.secret_item_set_secret_finish(item, done...); });
            } else {
                std::string label_text(label);
                stored = calls.complete(
                    [&](auto... call) {
                        g.secret_password_storev_binary(&kSchema, attrs.table, glib::kCollectionDefault,
                                                        label_text.c_str(), value.get(), call...);
                    },
                    [&](auto... done) { return g.secret_password_store_finish(done...); });
            }
            g.g_list_free_full(items, g.g_object_unref);
            if (!stored) return std::unexpected(std::move(stored.error()));
            return {};
        });
}

CredentialResult<bool> LibsecretStore::remove(std::string_view service, std::string_view account) {
    return on_entry<bool>(library_, timeout_, service, account,
                          [](const Api& g, Attributes& attrs, BoundedCalls& calls) -> CredentialResult<bool> {
                              auto removed = calls.complete(
                                  [&](auto... call) { g.secret_password_clearv(&kSchema, attrs.table, call...); },
                                  [&](auto... done) { return g.secret_password_clear_finish(done...); });
                              if (!removed) return std::unexpected(std::move(removed.error()));
                              return *removed != 0;
                          });
}

}  // namespace tavik::secret
