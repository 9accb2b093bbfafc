/*
 * Queues notification requests and shows them one at a time, in posting order, on a detached
 * worker thread. A request passes through notify_async into the queue; the worker loop takes it
 * out, shows it and passes the outcome, with the caller's callback, to GLib's default main
 * context. The mutex guards the queue and the started flag, while libnotify's own state is touched
 * by the worker alone and so needs no lock here.
 */
#include "tavik/desktop/shell/notify.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>
#include <libnotify/notify.h>

namespace tavik::desktop::shell {
namespace {

struct NotifyJob {
    std::string title;
    std::string body;
    std::function<void(Result<void>)> done;
};

struct NotifyAnswer {
    Result<void> result;
    std::function<void(Result<void>)> done;
};

class Notifier {
public:
    void start() {
        std::lock_guard lock(mutex_);
        // Tested and set under the lock, so two callers arriving together cannot start two
        // workers.
        if (started_) return;
        started_ = true;
        // Lives as long as the process: no notification is waited for at exit.
        std::thread([this] { work(); }).detach();
    }

    void post(NotifyJob job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void work() {
        // The proxy's signals are dispatched on this thread's context, never on the main loop's.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        while (true) {
            NotifyJob job;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wake-ups and a job queued before the worker got
                // here. The lock is released before the job is shown, so a slow server never
                // blocks post().
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            auto* answer = new NotifyAnswer{show(job.title, job.body), std::move(job.done)};
            g_main_context_invoke(
                nullptr,
                [](gpointer data) -> gboolean {
                    // Takes over the answer allocated in work(), so it is freed on return even
                    // when there is no callback.
                    std::unique_ptr<NotifyAnswer> a(static_cast<NotifyAnswer*>(data));
                    if (a->done) a->done(std::move(a->result));
                    return G_SOURCE_REMOVE;
                },
                answer);
            // Dispatches what is already pending without blocking; signals arriving while the
            // worker waits for a job are handled after that job.
            while (g_main_context_iteration(context, FALSE)) {
            }
        }
    }

    static bool renders_markup() {
        GList* caps = notify_get_server_caps();
        bool markup = false;
        for (GList* c = caps; c; c = c->next)
            if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
        g_list_free_full(caps, g_free);
        return markup;
    }

    Result<void> show(const std::string& title, const std::string& body) {
        // libnotify's proxy stays bound to the server it first met; a server that was restarted
        // since would refuse every later notice. A fresh start finds the current one.
        if (notify_is_initted()) notify_uninit();
        if (!notify_init("Tavik")) return fail("cannot initialise notifications");
        std::string shown = body;
        // With "body-markup" among the server's capabilities, "a < b" is sent as "a &lt; b";
        // otherwise the body goes out unchanged.
        if (renders_markup()) {
            gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
            shown = escaped;
            g_free(escaped);
        }
        NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
        GError* error = nullptr;
        const gboolean ok = notify_notification_show(n, &error);
        g_object_unref(n);
        if (ok) return {};
        // Copied before the error is freed; a missing or empty message gets the fixed text.
        std::string text = error && error->message && *error->message ? error->message : "notification not shown";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<NotifyJob> jobs_;
    bool started_ = false;
};

Notifier& notifier() {
    static auto* instance = new Notifier;  // never destroyed: its thread outlives main
    return *instance;
}

}  // namespace

void start_notifier() { notifier().start(); }

void notify_async(std::string title, std::string body, std::function<void(Result<void>)> done) {
    start_notifier();
    notifier().post({std::move(title), std::move(body), std::move(done)});
}

}  // namespace tavik::desktop::shell
