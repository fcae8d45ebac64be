// The lock that serves its waiters in the order they came.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ticket_lock.h"

namespace {

TEST(TicketLock, WaitersTakeItInTheOrderTheyAskedAndTheReleasingThreadQueuesBehindThem) {
    vorn::TicketLock lock;
    std::string order;
    std::vector<std::thread> waiters;
    lock.lock();
    for (char name : std::string("abc")) {
        const uint64_t before = lock.waiting();
        waiters.emplace_back([&lock, &order, name] {
            lock.lock();
            order += name;
            lock.unlock();
        });
        while (lock.waiting() == before) {
            std::this_thread::yield();
        }
    }
    lock.unlock();
    // A plain mutex would most often let this thread, still running, take it back first.
    lock.lock();
    order += 'm';
    lock.unlock();
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(order, "abcm");
    EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
