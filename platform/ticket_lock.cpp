#include "platform/ticket_lock.h"

namespace vorn {

void TicketLock::lock() {
    std::unique_lock<std::mutex> guard(mutex);
    const uint64_t ticket = next_ticket++;
    turn.wait(guard, [&] { return serving == ticket; });
}

void TicketLock::unlock() {
    bool waiters = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++serving;
        waiters = next_ticket != serving;
    }
    // All wake, and the one whose ticket is served goes on: the waiters are a few threads.
    if (waiters) {
        turn.notify_all();
    }
}

uint64_t TicketLock::waiting() {
    std::lock_guard<std::mutex> guard(mutex);
    return next_ticket - serving - (next_ticket != serving ? 1 : 0);
}

}  // namespace vorn
