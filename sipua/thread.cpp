// The internal thread: it polls the socket and the wake-up descriptor and reads and parses the
// datagrams without the mutex, then, holding it, hands them on and runs the transactions and
// timers that have work.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "sipua/osip_blocks.h"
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

void Stack::Impl::wake_for_timers() {
    // A wake-up costs the thread a turn, under the mutex its callers wait for: most answers
    // set no timer before the one it sleeps towards already, and tidying waits for the turn
    // that comes anyway, at most max_poll_ms away.
    if (next_wire_timer() < poll_until) {
        wake();
    }
}

Clock::time_point Stack::Impl::next_wire_timer() {
    return std::min({osip_timers.next(), invite_deadlines.next(), dialog_timers.next(),
                     stored_answers.next_expiry()});
}

Clock::time_point Stack::Impl::next_deadline() {
    return std::min(next_wire_timer(), tidy_due);
}

int Stack::Impl::next_timeout_ms() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next =
        std::min(next_deadline(), now + std::chrono::milliseconds(max_poll_ms));
    // Rounded up: a wake-up a little early would find nothing due and poll again at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, max_poll_ms));
    poll_until = now + std::chrono::milliseconds(timeout_ms);
    return timeout_ms;
}

size_t Stack::Impl::live_items() const {
    return transactions.size() + dialogs.size() + calls.size() + stored_answers.size() +
           intake.size() + events.size();
}

void Stack::Impl::run() {
    std::unique_lock lock(mutex);
    internal_thread = std::this_thread::get_id();
    bool trim = false;
    std::vector<OsipEventPtr> discarded;
    std::vector<Datagram> received;
    while (!stopping) {
        const int timeout_ms = next_timeout_ms();
        const bool notify = std::exchange(events_added, false);
        lock.unlock();
        if (notify) {
            events_ready.notify_one();
        }
        discarded.clear();
        if (trim) {
            osip_blocks_release();
            malloc_trim(0);
            trim = false;
        }
        pollfd descriptors[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(descriptors, 2, timeout_ms);
        if ((descriptors[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            const ssize_t taken = read(wake_fd, &count, sizeof count);
            (void)taken;
        }
        received.clear();
        if ((descriptors[0].revents & POLLIN) != 0) {
            receive_datagrams(received);
        }
        lock.lock();
        if (stopping) {
            break;
        }
        for (Datagram &datagram : received) {
            take_datagram(std::move(datagram));
        }
        intake.count_shed(std::exchange(shed_dropped, 0), std::exchange(shed_answered, 0));
        admit_requests();
        run_osip();
        shed_source = intake.full_source(Clock::now());
        if (shed_source) {
            shed_user_agent = user_agent;  // the reads' own copy: they run without the mutex
        }
        trim = idle_trim.note(live_items(), Clock::now());
        discarded = intake.take_discarded();
    }
}

}  // namespace sipua
