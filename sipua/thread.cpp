// The internal thread: it polls the socket and the wake-up descriptor without the mutex,
// then, holding it, reads the datagrams and runs osip's passes and the layer's timers.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "sipua/stack.h"

namespace sipua {
namespace {

// The longest the thread sleeps, so that a timer set from a callback is never missed long.
const int max_poll_ms = 200;

}  // namespace

void Stack::Impl::start_thread() {
    stopping = false;
    thread = std::thread([this] { run(); });
}

// Called without the mutex: the thread takes it for each turn.
void Stack::Impl::stop_thread() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake();
    if (thread.joinable()) {
        thread.join();
    }
}

void Stack::Impl::wake() {
    const uint64_t one = 1;
    // A failed write means the counter is full: the thread is due to wake anyway.
    const ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;
}

int Stack::Impl::next_timeout_ms() {
    timeval osip_timeout{};
    osip_timers_gettimeout(osip, &osip_timeout);
    long long timeout_ms =
        static_cast<long long>(osip_timeout.tv_sec) * 1000 + osip_timeout.tv_usec / 1000;
    const Clock::time_point own = std::min(next_call_deadline(), stored_answers.next_expiry());
    if (own != Clock::time_point::max()) {
        const auto own_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(own - Clock::now()).count();
        timeout_ms = std::min<long long>(timeout_ms, own_ms);
    }
    return static_cast<int>(std::clamp<long long>(timeout_ms, 0, max_poll_ms));
}

void Stack::Impl::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        const int timeout_ms = next_timeout_ms();
        lock.unlock();
        pollfd descriptors[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(descriptors, 2, timeout_ms);
        lock.lock();
        if (stopping) {
            break;
        }
        if ((descriptors[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            const ssize_t taken = read(wake_fd, &count, sizeof count);
            (void)taken;
        }
        if ((descriptors[0].revents & POLLIN) != 0) {
            receive_datagrams();
        }
        run_osip();
    }
}

}  // namespace sipua
