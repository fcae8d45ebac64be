// vorn-host's timer: due order, stopping with tasks waiting or running, its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vorn_host/scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the tasks did, in order, with a wait for a given count.
class Journal {
  public:
    void add(const std::string &entry) {
        {
            std::lock_guard<std::mutex> guard(lock);
            entries.push_back(entry);
        }
        changed.notify_all();
    }
    std::vector<std::string> wait_for(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, 10s, [&] { return entries.size() >= count; });
        return entries;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

TEST(Scheduler, RunsTasksInDueOrderAndEqualOnesAsGiven) {
    Journal journal;  // before the scheduler, so that it outlives the scheduler's thread
    std::atomic<bool> early{false};
    vorn::Scheduler scheduler;
    const auto start = Clock::now();
    ASSERT_TRUE(scheduler.schedule(60ms, [&] {
        early = early || Clock::now() - start < 60ms;
        journal.add("late");
    }));
    for (const char *name : {"a", "b", "c"}) {
        ASSERT_TRUE(scheduler.schedule(0ms, [&journal, name] { journal.add(name); }));
    }
    ASSERT_TRUE(scheduler.schedule(20ms, [&] {
        // A task may schedule another, to run after the ones already due before it.
        scheduler.schedule(0ms, [&] { journal.add("from a task"); });
        journal.add("middle");
    }));
    EXPECT_EQ(journal.wait_for(6),
              (std::vector<std::string>{"a", "b", "c", "middle", "from a task", "late"}));
    EXPECT_FALSE(early) << "a task ran before its delay";
}

TEST(Scheduler, StopDropsWaitingTasksAndWaitsForTheRunningOne) {
    std::atomic<bool> started{false}, finished{false}, dropped_ran{false};
    vorn::Scheduler scheduler;
    scheduler.schedule(0ms, [&] {
        started = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    scheduler.schedule(std::chrono::hours(1), [&] { dropped_ran = true; });
    scheduler.schedule(60ms, [&] { dropped_ran = true; });
    for (int i = 0; i < 1000 && !started; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started);
    scheduler.stop();
    EXPECT_TRUE(finished);
    std::this_thread::sleep_for(100ms);  // past the 60 ms task's time
    EXPECT_FALSE(dropped_ran);
    EXPECT_FALSE(scheduler.schedule(0ms, [] {})) << "a stopped scheduler takes no task";
    scheduler.stop();  // again: nothing
}

TEST(Scheduler, StopsWhileItWaitsForALaterTask) {
    std::atomic<bool> ran{false};
    vorn::Scheduler scheduler;
    scheduler.schedule(1h, [&] { ran = true; });
    std::this_thread::sleep_for(20ms);  // its thread now waits for the task's time
    scheduler.stop();
    EXPECT_FALSE(ran);
}

TEST(Scheduler, RefusesTasksBeyondItsCapacity) {
    vorn::Scheduler scheduler(2);
    EXPECT_TRUE(scheduler.schedule(1h, [] {}));
    EXPECT_TRUE(scheduler.schedule(1h, [] {}));
    EXPECT_FALSE(scheduler.schedule(0ms, [] {}));
}

}  // namespace
