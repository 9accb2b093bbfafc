#include "tavik/link/link_loop.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::link {

namespace asio = boost::asio;

struct LinkLoop::Impl {
    // One thread runs it: no locking between threads inside, no hand-off of the reactor.
    asio::io_context io{1};
    std::mutex mu;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    bool stopped = false;
};

LinkLoop::LinkLoop() : impl_(std::make_unique<Impl>()) {}

LinkLoop::~LinkLoop() { stop(); }

asio::any_io_executor LinkLoop::executor() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->thread.joinable() && !impl_->stopped) {
        impl_->work.emplace(impl_->io.get_executor());
        impl_->thread = std::thread([io = &impl_->io] { io->run(); });
    }
    return impl_->io.get_executor();
}

void LinkLoop::stop() {
    std::thread thread;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopped = true;
        impl_->work.reset();
        thread.swap(impl_->thread);
    }
    impl_->io.stop();
    if (thread.joinable()) thread.join();
}

LinkLoop& LinkLoop::process() {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): kept for the life of the process on purpose
    static auto* const loop = new LinkLoop();
    return *loop;
}

}  // namespace tavik::link
