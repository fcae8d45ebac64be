// A mutex that hands itself to its waiters in the order they asked for it. The host's global
// lock is one: its holders are a few long-lived threads (the driver's event loop, the host's
// delivery and scheduler threads) that each take it again at once after releasing it. With a
// plain mutex the releasing thread, still running, wins over the waiter it has just woken, so
// that under load the event loop waited for the host to work through its whole queue, and
// calls set up past a few thousand a second collapsed instead of levelling off.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn {

class TicketLock {
  public:
    void lock();
    void unlock();
    // Threads inside lock() that do not hold it yet.
    uint64_t waiting();

  private:
    std::mutex mutex;  // the fields below
    std::condition_variable turn;
    uint64_t next_ticket = 0;  // what the next caller of lock() gets
    uint64_t serving = 0;      // the ticket that holds the lock or may take it now
};

}  // namespace vorn
