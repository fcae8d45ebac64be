// The process-wide lock, the text helpers and the installation base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "host/vorn_core.h"
#include "platform/lock_release.h"

namespace {

using namespace std::chrono_literals;

// Checks that the global lock is recursive, keeps other threads out and is freed by its guard even
// when an exception leaves the scope, then covers the text helpers and the default base folder.
// The lock tests probe from a second thread: the lock is recursive, so its owner could take it
// again and notice nothing wrong.
TEST(GlobalLock, TheGuardReleasesOnAnExceptionAndHeldIsPerThread) {
    EXPECT_FALSE(vorn_lock_held());
    try {
        VORN_GlobalLock lock;
        EXPECT_TRUE(vorn_lock_held());
        // Starts as true, so the check fails unless the thread really wrote its answer.
        bool held_elsewhere = true;
        std::thread([&] { held_elsewhere = vorn_lock_held(); }).join();
        EXPECT_FALSE(held_elsewhere);
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(vorn_lock_held());
    std::atomic<bool> acquired{false};
    std::thread([&] {
        VORN_GlobalLock lock;
        acquired = true;
    }).join();
    EXPECT_TRUE(acquired) << "the guard left the lock taken";
}

TEST(GlobalLock, IsRecursiveAndHeldUntilTheLastUnlock) {
    vorn_lock();
    vorn_lock();  // the same thread again: must not deadlock
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        vorn_lock();
        acquired = true;
        vorn_unlock();
    });
    // Takes the count from two to one; the other thread must go on waiting.
    vorn_unlock();
    std::this_thread::sleep_for(50ms);  // gives the other thread a chance to take it wrongly
    EXPECT_FALSE(acquired) << "another thread took the lock while this one still held it once";
    vorn_unlock();
    // Joining before the last unlock would deadlock.
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(GlobalLock, WorkPutOffRunsOnceWhenTheOutermostHoldEnds) {
    int runs = 0;
    const auto count = [](void *counter) { ++*static_cast<int *>(counter); };
    vorn::after_global_unlock(count, &runs);
    EXPECT_EQ(runs, 1) << "with the lock free it runs at once";
    {
        VORN_GlobalLock outer;
        {
            VORN_GlobalLock inner;
            vorn::after_global_unlock(count, &runs);
            vorn::after_global_unlock(count, &runs);
        }
        EXPECT_EQ(runs, 1) << "ran before the outermost hold ended";
    }
    EXPECT_EQ(runs, 2) << "asked twice within one hold, it runs once";
    {
        VORN_GlobalLock lock;
        vorn::after_global_unlock(count, &runs);
    }
    EXPECT_EQ(runs, 3) << "the next hold starts with nothing put off";
}

TEST(TextHelpers, ConvertCopies) {
    struct Case {
        const char *text, *lower, *upper;
    } cases[] = {
        {"", "", ""},
        {"PCMU", "pcmu", "PCMU"},
        {"Speex/16000", "speex/16000", "SPEEX/16000"},
        {"\xC3\x84-x", "\xC3\x84-x", "\xC3\x84-X"},  // bytes beyond ASCII pass unchanged
    };
    for (const Case &c : cases) {
        EXPECT_EQ(string_tolower(c.text), c.lower) << c.text;
        EXPECT_EQ(string_toupper(c.text), c.upper) << c.text;
    }
}

TEST(TextHelpers, Int2StrIsDecimal) {
    EXPECT_EQ(int2str(0), "0");
    EXPECT_EQ(int2str(5060), "5060");
    EXPECT_EQ(int2str(-42), "-42");
    EXPECT_EQ(int2str(INT_MAX), "2147483647");
    // The magnitude of INT_MIN does not fit in an int, so a conversion that negates first would
    // overflow.
    EXPECT_EQ(int2str(INT_MIN), "-2147483648");
}

TEST(CorePathBase, DefaultsToTheFolderAboveTheLibrary) {
    ASSERT_NE(CORE_PATH_BASE, nullptr);
    // Resolves symbolic links, so both sides compare as real paths. The buffer comes from malloc
    // and is released with free.
    char *expected = realpath(VORN_BUILD_DIR, nullptr);
    ASSERT_NE(expected, nullptr);
    EXPECT_STREQ(CORE_PATH_BASE, expected);
    std::free(expected);
}

}  // namespace
