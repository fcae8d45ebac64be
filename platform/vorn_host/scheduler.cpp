/*
 * One worker thread sleeps until the earliest entry of a time-ordered map is due, then runs it;
 * schedule() and stop() change the shared state under the mutex and wake it.
 */
#include "platform/vorn_host/scheduler.h"

namespace vorn {

// The thread is the last member, so run() starts only once the mutex, map and flag exist.
Scheduler::Scheduler(size_t capacity) : capacity(capacity), thread([this] { run(); }) {}

Scheduler::~Scheduler() {
    stop();
}

bool Scheduler::schedule(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping || waiting.size() >= capacity) {
            return false;
        }
        waiting.emplace(Clock::now() + delay, std::move(task));
    }
    changed.notify_all();
    return true;
}

void Scheduler::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        waiting.clear();
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void Scheduler::run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (waiting.empty()) {
            changed.wait(guard);
            continue;
        }
        const auto first = waiting.begin();
        const Clock::time_point due = first->first;  // a copy: the entry may go while we wait
        if (Clock::now() < due) {
            changed.wait_until(guard, due);
            continue;
        }
        // Taken out of the map before unlocking, because the task itself may call schedule().
        Task task = std::move(first->second);
        waiting.erase(first);
        guard.unlock();
        task();
        guard.lock();
    }
}

}  // namespace vorn
