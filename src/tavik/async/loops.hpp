#pragma once
// The event loops of a multi-threaded runtime: each loop thread runs an io_context of its own, so
// that a connection, the stages of its stream and its outgoing transfers stay on the thread that
// accepted it, and no step wakes another thread to run. The home loop runs the program from its
// start; the others start only when the program asks (a daemon once it is ready), so a start
// that is one step after another pays for no thread it does not use.
//
//     async::LoopThreads loops(home, count - 1);   // the runtime; installs the registry on home
//     ...  loops.start();                           // once, from the program; returns at once
//     ...  home.run(); loops.stop(); loops.join(); loops.shutdown();
//
//     asio::io_context& io = async::next_loop(home);   // a new connection's loop, round robin
//     auto& ctx = async::home_context(ex);             // services that are one per program
//
// Each new thread starts the next one before it runs its loop, so the thread that asked goes
// straight back to its work instead of spending a millisecond on a dozen thread starts. A thread
// that cannot be started leaves the work to the loops that run. Without a registry (a
// single-threaded runtime, a test's io_context) every function answers with the context itself.

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::async {

namespace detail {
struct LoopSet;
}

// An io_context whose pending work can be destroyed before the context itself goes.
class Loop : public boost::asio::io_context {
public:
    using boost::asio::io_context::io_context;
    void shut_down() { shutdown(); }
};

class LoopThreads {
public:
    LoopThreads(Loop& home, unsigned count);
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;
    // Stops, joins and shuts down.
    ~LoopThreads();

    void start();
    // Stops every loop the threads run (the home loop is its runner's to stop); no thread starts
    // from here on.
    void stop();
    // After stop, or instead of it before start.
    void join();
    // After join: destroys what is still pending on every loop, the home one first, while every
    // loop's services are still there to take the objects that the pending work owns (a
    // connection of one loop may hold a timer of another).
    void shutdown();

private:
    void start_next();

    Loop& home_;
    const unsigned count_;
    std::shared_ptr<detail::LoopSet> set_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

// The context of the home loop of the runtime that `ex` runs on: what must be one per program
// (the blocking workers, the save thread) lives there.
boost::asio::execution_context& home_context(const boost::asio::any_io_executor& ex);

// The io_context that `ex` runs on (through a strand too, when it is one of a runtime's loops);
// null for a thread pool and other executors.
boost::asio::io_context* loop_of(const boost::asio::any_io_executor& ex);

// The loop that takes the next connection accepted on `home`, round robin over the loops that
// run, the home loop among them.
boost::asio::io_context& next_loop(boost::asio::io_context& home);

}  // namespace tavik::async
