#pragma once
// The idle link's own event loop: a single-threaded io_context on a thread of its own, started
// by the first sign-in. The heartbeat and its HTTP client (the curl engine's strand, timer and
// socket watchers) run there, so a beat (timer, request, reply) wakes this one thread. On the
// daemon's multi-threaded loop every handler queued wakes an idle thread and the reactor passes
// from thread to thread: a quiet beat cost some twenty wake-ups spread over all of them.
//
//     link->set_idle_loop(&link::LinkLoop::process());  // the daemon, once
//     auto ex = link->idle_executor(ex);                  // link start: the loop's, or `ex` without one
//     link::LinkLoop::process().stop();                   // the daemon's end: nothing runs there any more
//
// Everything on it is reached from the daemon's loop too (the link client's lock, task handles,
// events), and all of that is safe across threads already.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tavik::link {

class LinkLoop {
public:
    LinkLoop();
    // Stops the thread, then frees what the loop still holds. Never on the loop's own thread.
    ~LinkLoop();
    LinkLoop(const LinkLoop&) = delete;
    LinkLoop& operator=(const LinkLoop&) = delete;

    // The loop's executor; the first call starts its thread.
    boost::asio::any_io_executor executor();
    // Ends the thread once the handler it runs is done and waits for it; work queued on the loop
    // stays there and never runs. Later calls, and executor() afterwards, start nothing.
    void stop();

    // The daemon's loop: made on first use, never freed (its thread is stopped at the exit).
    static LinkLoop& process();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::link
