#pragma once
// The events of the /api/do streams and the one way they are produced.
//
// Every intent stream is written as one straight coroutine that sends its events into a small
// queue; `intent_source` turns it into the pulled source of an event stream. The coroutine
// starts at the first pull and is cancelled where it waits when the reader goes away, so what it
// holds (locks, cloud requests) goes with the client. Work that must outlive the client (a
// run's exit waiter, the preflight's sync) is started as tasks of its own. A stream that ends
// with a run hands the run's subscription over as its last step, and the source then reads the
// run's events itself: one line of output costs no task switch of its own.
//
//     return event_stream(intent_source([=](IntentSink out) -> awaitable<void> {
//         if (!co_await out.send(progress_event({{"phase", "creating"}}))) co_return;
//         ...
//         out.follow_run(runs, run_id, std::move(subscription));
//     }));

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/async/queue.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/run_events.hpp"

namespace tavik::api::do_endpoint {

// The names of the run events, by variant index: started, text_delta, closed, failed.
std::string_view run_event_name(const pyapp::RunEvent& event);
// The run event's name read from its JSON text (its "type", always the first member); empty
// when the text does not start that way.
std::string_view run_event_name_of_json(std::string_view json);
bool is_terminal_run_event(std::string_view name);

// An event whose data is a built value, written compact with sorted keys.
SseEvent json_event(std::string name, const json::Value& data);
// do_progress with the given members (they carry "phase").
SseEvent progress_event(const json::Value& data);
// The stream-level failure {"message": …}.
SseEvent failed_event(std::string message);

struct RunHandover;

// The sending side of an intent stream.
class IntentSink {
public:
    IntentSink(async::QueueSender<SseEvent> tx, std::shared_ptr<RunHandover> handover)
        : tx_(std::move(tx)), handover_(std::move(handover)) {}
    // False once the reader is gone: the producer should stop.
    boost::asio::awaitable<bool> send(SseEvent event) const;
    // The producer's last step when its stream ends with a run: once the events sent before are
    // written, the stream reads the run's recorded events, then its live ones, straight from the
    // subscription (as GET /api/py-app/stream does: no task or queue between the run and the
    // writer, so a reader that keeps up is not lapped), each under its type's name, until the
    // first terminal one; the run is then removed from the run table. A closed channel ends it
    // without removing the run. A lagging reader skips what it missed.
    void follow_run(RunsRef runs, std::string run_id, pyapp::RunSubscription subscription) const;

private:
    async::QueueSender<SseEvent> tx_;
    std::shared_ptr<RunHandover> handover_;
};

using IntentProducer = std::function<boost::asio::awaitable<void>(IntentSink)>;

// The pulled source of `producer`'s events; `target` names the producer's task in the log.
SseSource intent_source(IntentProducer producer, std::string_view target);

}  // namespace tavik::api::do_endpoint
