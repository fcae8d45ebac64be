// The store of answered requests stays within its capacity, dropping the oldest first, and
// tells when a dropped record was the last to hold its call.
#include <gtest/gtest.h>

#include "sipua/answered_requests.h"

using sipua::AnsweredRequest;
using sipua::AnsweredRequests;

namespace {

AnsweredRequest record(int tid, int cid, std::chrono::steady_clock::time_point expires) {
    AnsweredRequest answered;
    answered.key = "branch" + std::to_string(tid);
    answered.tid = tid;
    answered.cid = cid;
    answered.expires = expires;
    return answered;
}

}  // namespace

TEST(AnsweredRequestsStore, PastItsCapacityTheOldestGoFirst) {
    const auto now = std::chrono::steady_clock::now();
    const auto later = now + std::chrono::hours(1);
    AnsweredRequests store(3);
    store.add(record(1, 7, later));
    for (int tid = 2; tid <= 5; ++tid) {
        store.add(record(tid, 0, later));
    }

    EXPECT_TRUE(store.expire(now));  // tid 1 went early, and with it the hold on call 7
    EXPECT_FALSE(store.holds_call(7));
    EXPECT_EQ(store.by_tid(1, now), nullptr);
    EXPECT_EQ(store.by_key("branch2", now), nullptr);
    for (int tid = 3; tid <= 5; ++tid) {
        ASSERT_NE(store.by_tid(tid, now), nullptr) << tid;
        EXPECT_EQ(store.by_key("branch" + std::to_string(tid), now)->tid, tid);
    }
    EXPECT_FALSE(store.expire(now));
}
