// vorn-host's timer: runs tasks after a delay on a thread of its own, in the order they fall
// due (tasks due at the same time in the order they were given), one at a time and without
// any lock of its own held, so that a task may take the global lock or schedule another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorn {

class Scheduler {
  public:
    using Task = std::function<void()>;

    // At most `capacity` tasks wait at a time.
    explicit Scheduler(size_t capacity = 4096);
    ~Scheduler();  // stops
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // False, and the task dropped, once stopped or when `capacity` tasks already wait.
    bool schedule(std::chrono::milliseconds delay, Task task);

    // Drops the tasks still waiting, waits for the one running and ends the thread. Later calls
    // do nothing; a task must not call it.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    void run();

    const size_t capacity;
    std::mutex lock;  // the members below
    std::condition_variable changed;
    std::multimap<Clock::time_point, Task> waiting;  // equal keys keep their insertion order
    bool stopping = false;
    std::thread thread;  // started by the constructor, joined by stop
};

}  // namespace vorn
