#pragma once
// The loop threads beside the calling one, started when the command asks for them (a daemon
// once it is ready) and joined when the runtime ends:
//
//     async::LateWorkers workers(ioc, threads - 1);
//     ...  workers.start();  // from the loop thread, once; returns at once
//     ...  ioc.run(); workers.join();
//
// Each new thread starts the next one before it joins the loop, so the thread that asked goes
// straight back to its work (a daemon's first accept) instead of spending a millisecond on a
// dozen thread starts. A thread that cannot be started leaves the loop with those that did.

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tavik::async {

class LateWorkers {
public:
    LateWorkers(boost::asio::io_context& ioc, unsigned count) : ioc_(ioc), count_(count) {}
    LateWorkers(const LateWorkers&) = delete;
    LateWorkers& operator=(const LateWorkers&) = delete;
    // Stops the loop and joins.
    ~LateWorkers();

    void start();
    // After the loop has stopped; no thread starts from here on.
    void join();

private:
    void start_next();

    boost::asio::io_context& ioc_;
    const unsigned count_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavik::async
