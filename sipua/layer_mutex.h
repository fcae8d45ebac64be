// The layer's mutex, callers first. A caller (the event loop, a host command that holds the
// host's global lock while it answers a call) would otherwise wait for a whole turn of the
// internal thread, and every thread waiting for the global lock with it. The internal thread
// lets waiting callers in before its turn and between the datagrams it hands on.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace sipua {

class LayerMutex {
  public:
    void lock() {
        waiting.fetch_add(1, std::memory_order_relaxed);
        mutex.lock();
        waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

    // For the internal thread, holding `lock`: when callers wait, lets them take the mutex
    // first, for at most `most` (a flood of calls into the layer does not stop its turns).
    template <typename Lock>
    void let_callers_in(Lock &lock) {
        if (waiting.load(std::memory_order_relaxed) == 0) {
            return;
        }
        lock.unlock();
        wait_for_callers();
        lock.lock();
    }
    // The same before a turn, the mutex not held.
    void wait_for_callers() {
        const auto until = std::chrono::steady_clock::now() + most;
        while (waiting.load(std::memory_order_relaxed) > 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

  private:
    static constexpr std::chrono::microseconds most{200};

    std::mutex mutex;
    std::atomic<int> waiting{0};  // callers inside lock(), the internal thread's own included
};

}  // namespace sipua
