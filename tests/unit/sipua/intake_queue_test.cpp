// The intake queue: its bound, the turns its sources take, what it drops as too old, and the
// retransmissions it absorbs, on a clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sipua/intake_queue.h"

using sipua::IntakeQueue;
using sipua::Precedence;
using sipua::WaitingRequest;
using namespace std::chrono_literals;

namespace {

// A fixed instant that every test counts from, so no result depends on real time. Being an hour
// past the clock's epoch, it leaves room to subtract a limit without going below zero.
const auto start = std::chrono::steady_clock::time_point() + 1h;

// Builds a request from the four fields these tests vary. `at` is the arrival time as an offset
// from `start`, so 550ms means received at start + 550 ms.
WaitingRequest request(uint32_t source, const std::string &key,
                       std::chrono::steady_clock::duration at = 0ms,
                       Precedence precedence = Precedence::Other) {
    WaitingRequest waiting;
    waiting.source = source;
    waiting.key = key;
    waiting.precedence = precedence;
    waiting.received = start + at;
    return waiting;
}

// For tests where only the tier matters: the request arrives at `start` itself.
WaitingRequest request(uint32_t source, const std::string &key, Precedence precedence) {
    return request(source, key, 0ms, precedence);
}

// The keys in the order the queue hands them out at `now`, until it is empty.
std::vector<std::string> drain(IntakeQueue &queue, std::chrono::steady_clock::time_point now) {
    std::vector<std::string> order;
    // Every pop gets the same `now`, so age is judged at one instant. Requests too old at that
    // instant are missing from the result and show up in counts().stale instead.
    while (auto next = queue.pop(now)) {
        order.push_back(next->key);
    }
    return order;
}

}  // namespace

// The first round takes one request from each source in order of arrival: flood0, agent, other.
// After that only source 1 has anything left, so its remaining three follow in their own order.
TEST(IntakeQueue, SourcesTakeTurnsWhateverEachSent) {
    IntakeQueue queue(100, 500ms);
    for (int n = 0; n < 4; ++n) {
        queue.push(request(1, "flood" + std::to_string(n)));
    }
    queue.push(request(2, "agent"));
    queue.push(request(3, "other"));
    EXPECT_EQ(drain(queue, start),
              (std::vector<std::string>{"flood0", "agent", "other", "flood1", "flood2", "flood3"}));
}

// The line lengths count the newcomer. In the last case all four lines hold one request, but "new"
// makes source 2's line two long, so that line is the longest and loses b0, its oldest.
TEST(IntakeQueue, PastItsBoundTheLongestLineLosesItsOldest) {
    // Requests are named by their source's letter and their place in its line.
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> waiting;
        uint32_t newcomer;
        // In sorted order, as the loop sorts what it drains; "new" comes after the names that
        // start with a to d.
        std::vector<std::string> kept;
    } cases[] = {
        // The flooding source pays for its own surplus.
        {"the heaviest source again",
         {{1, "a0"}, {1, "a1"}, {2, "b0"}, {3, "c0"}},
         1,
         {"a1", "b0", "c0", "new"}},
        // A source with nothing waiting always gets in, at the heaviest's expense.
        {"a new source",
         {{1, "a0"}, {1, "a1"}, {2, "b0"}, {3, "c0"}},
         9,
         {"a1", "b0", "c0", "new"}},
        // Lines of equal length: the newcomer's own gives way.
        {"as long as the others",
         {{1, "a0"}, {2, "b0"}, {3, "c0"}, {4, "d0"}},
         2,
         {"a0", "c0", "d0", "new"}},
    };
    for (const auto &c : cases) {
        // The bound equals the number waiting in each case, so the newcomer is the one push that
        // overflows.
        IntakeQueue queue(4, 500ms);
        for (const auto &[source, key] : c.waiting) {
            queue.push(request(source, key));
        }
        queue.push(request(c.newcomer, "new"));
        EXPECT_EQ(queue.size(), 4u) << c.what;
        EXPECT_EQ(queue.counts().overflow, 1u) << c.what;
        std::vector<std::string> kept = drain(queue, start);
        // This test is about which requests survive; sorting keeps the order of turns out of the
        // comparison.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << c.what;
    }
}

TEST(IntakeQueue, FiftyFloodingSourcesDoNotStarveAnAgent) {
    const size_t capacity = 200;
    IntakeQueue queue(capacity, 500ms);
    // 50 sources send 20 requests each, 1000 for 200 places. The round in the key keeps them
    // distinct; with a repeated key they would be absorbed as retransmissions and the queue would
    // not overflow.
    for (int round = 0; round < 20; ++round) {
        for (uint32_t source = 10; source < 60; ++source) {
            queue.push(request(source, std::to_string(source) + "-" + std::to_string(round)));
        }
    }
    EXPECT_EQ(queue.size(), capacity);
    // The queue is full here, so the agent gets in only because a flooding source gives up a
    // request; the size stays at 200.
    queue.push(request(3, "agent"));
    EXPECT_EQ(queue.size(), capacity);
    int turns = 0;
    // The count also catches an agent that was dropped: the loop would then run through all 200
    // requests and end far above 51.
    while (auto next = queue.pop(start)) {
        ++turns;
        if (next->key == "agent") {
            break;
        }
    }
    EXPECT_LE(turns, 51) << "one turn of each flooding source at most comes first";
}

// A request is dropped only when it waited longer than the limit; a wait of exactly 500 ms is
// still served.
TEST(IntakeQueue, WhatWaitedLongerThanTheLimitIsDropped) {
    IntakeQueue queue(100, 500ms);
    queue.push(request(1, "old", 0ms));
    queue.push(request(2, "limit", 100ms));
    queue.push(request(1, "fresh", 550ms));
    // At 600 ms: "old" waited 600 ms, "limit" exactly 500 ms.
    EXPECT_EQ(drain(queue, start + 600ms), (std::vector<std::string>{"limit", "fresh"}));
    EXPECT_EQ(queue.counts().stale, 1u);
    // A stale request leaves the queue altogether: it is neither handed out nor counted as
    // waiting.
    EXPECT_TRUE(queue.empty());
}

TEST(IntakeQueue, ARetransmissionOfAWaitingRequestIsAbsorbed) {
    IntakeQueue queue(100, 500ms);
    queue.push(request(1, "register"));
    // Same source and key as the request already waiting, so it takes no place of its own and only
    // raises the absorbed count.
    queue.push(request(1, "register", 500ms));
    queue.push(request(1, ""));  // without a key: nothing to recognise it by
    queue.push(request(1, ""));
    EXPECT_EQ(queue.counts().absorbed, 1u);
    EXPECT_EQ(drain(queue, start), (std::vector<std::string>{"register", "", ""}));
    // The key must be forgotten when its request is popped. If it were still remembered, this push
    // would be absorbed and the size would stay 0.
    queue.push(request(1, "register"));
    EXPECT_EQ(queue.size(), 1u) << "once handed out, a request's key may come again";
}

// Age follows the last copy received, not the place in the line. "first" is pushed second, yet at
// 700 ms it has waited 600 ms and is the one dropped, while the request ahead of it has waited 300
// ms since its last copy.
TEST(IntakeQueue, AnAbsorbedRetransmissionRestartsTheWait) {
    IntakeQueue queue(100, 500ms);
    queue.push(request(1, "retransmitted", 0ms));
    queue.push(request(1, "first", 100ms));
    queue.push(request(1, "retransmitted", 400ms));
    // At 700 ms the first copy waited 700 ms, the last 300 ms: its sender still waits.
    EXPECT_EQ(drain(queue, start + 700ms), (std::vector<std::string>{"retransmitted"}));
    EXPECT_EQ(queue.counts().stale, 1u);
}

// The tier is chosen first and the turns of the sources apply within it. Source 1 therefore leads
// with its credentials, while its plain flood0 and flood1, pushed before everything else, come out
// last.
TEST(IntakeQueue, CredentialsThenKnownSourcesThenTheRest) {
    IntakeQueue queue(100, 500ms);
    queue.push(request(1, "flood0"));
    queue.push(request(1, "flood1"));
    queue.push(request(2, "agent-register", Precedence::KnownSource));
    queue.push(request(1, "flood-with-credentials", Precedence::Credentials));
    queue.push(request(2, "agent-with-credentials", Precedence::Credentials));
    queue.push(request(3, "other-agent", Precedence::KnownSource));
    EXPECT_EQ(drain(queue, start),
              (std::vector<std::string>{"flood-with-credentials", "agent-with-credentials",
                                        "agent-register", "other-agent", "flood0", "flood1"}));
}

// The known request is passed over for four pops and comes fifth; the unknown one is passed over
// for eight and comes ninth. "other1" comes last because no credentials are left by then: only
// five pops went by after "other0".
TEST(IntakeQueue, ALowerTierGetsATurnOnceItsPatienceIsOver) {
    IntakeQueue queue(100, 500ms);
    for (int n = 0; n < 12; ++n) {
        queue.push(request(1, "c" + std::to_string(n), Precedence::Credentials));
    }
    queue.push(request(2, "known", Precedence::KnownSource));
    queue.push(request(3, "other0"));
    queue.push(request(3, "other1"));
    EXPECT_EQ(drain(queue, start),
              (std::vector<std::string>{"c0", "c1", "c2", "c3", "known", "c4", "c5", "c6", "other0",
                                        "c7", "c8", "c9", "c10", "c11", "other1"}));
}

TEST(IntakeQueue, PastItsBoundTheLowestTierGivesWay) {
    const struct {
        const char *what;
        std::vector<std::pair<std::string, Precedence>> waiting;  // all from source 1
        Precedence newcomer;
        // In the order of the drain, not sorted: higher tiers first, then the sources' turns, so
        // source 1 comes before the newcomer's source 2 within a tier.
        std::vector<std::string> kept;
    } cases[] = {
        {"an unknown one goes for a known one",
         {{"k0", Precedence::KnownSource}, {"o0", Precedence::Other}, {"o1", Precedence::Other}},
         Precedence::KnownSource,
         {"k0", "new", "o1"}},
        {"credentials push out the known",
         {{"c0", Precedence::Credentials},
          {"k0", Precedence::KnownSource},
          {"k1", Precedence::KnownSource}},
         Precedence::Credentials,
         {"c0", "new", "k1"}},
        {"the newcomer of the lowest tier is the one dropped",
         {{"c0", Precedence::Credentials},
          {"k0", Precedence::KnownSource},
          {"k1", Precedence::KnownSource}},
         Precedence::Other,
         {"c0", "k0", "k1"}},
    };
    for (const auto &c : cases) {
        // Three places for three waiting requests, so the newcomer forces exactly one out. Within
        // the tier that gives way, the oldest goes: o0 in the first case, k0 in the second.
        IntakeQueue queue(3, 500ms);
        for (const auto &[key, precedence] : c.waiting) {
            queue.push(request(1, key, precedence));
        }
        // From another source: what gives way is chosen by tier before line length.
        queue.push(request(2, "new", c.newcomer));
        EXPECT_EQ(queue.size(), 3u) << c.what;
        EXPECT_EQ(queue.counts().overflow, 1u) << c.what;
        EXPECT_EQ(drain(queue, start), c.kept) << c.what;
    }
}

TEST(IntakeQueue, WhenFullItNamesTheSourceWhoseRequestsMayBeShed) {
    const struct {
        const char *what;
        std::vector<std::pair<uint32_t, Precedence>> waiting;
        // Empty when no source may be shed. In the second case source 1 has the longer line, but
        // source 2 is named because its request is of a lower tier.
        std::optional<uint32_t> shed;
    } cases[] = {
        {"room left", {{1, Precedence::Other}, {1, Precedence::Other}}, std::nullopt},
        {"the heaviest of the lowest tier",
         {{1, Precedence::KnownSource}, {1, Precedence::KnownSource}, {2, Precedence::Other}},
         2},
        {"the known heaviest when no one unknown waits",
         {{1, Precedence::KnownSource}, {1, Precedence::KnownSource}, {2, Precedence::KnownSource}},
         1},
        {"nothing while only credentials wait",
         {{1, Precedence::Credentials}, {1, Precedence::Credentials}, {2, Precedence::Credentials}},
         std::nullopt},
    };
    for (const auto &c : cases) {
        IntakeQueue queue(3, 500ms);
        int number = 0;
        for (const auto &[source, precedence] : c.waiting) {
            // Numbered keys keep requests of one source apart; equal ones would be absorbed and
            // the queue would not fill up.
            queue.push(request(source, std::to_string(++number), precedence));
        }
        // Asked at `start`, when nothing has waited yet, so only the lack of room can name a
        // source.
        EXPECT_EQ(queue.full_source(start), c.shed) << c.what;
    }
}

TEST(IntakeQueue, NamesTheSourceToShedOnceLessThanItsMarginFits) {
    IntakeQueue queue(5, 500ms, 2);
    queue.push(request(1, "a", Precedence::KnownSource));
    queue.push(request(2, "b"));
    EXPECT_EQ(queue.full_source(start), std::nullopt) << "room for more than the margin";
    // Three of five places are now taken. The two left equal the margin, which is enough for the
    // source to be named; with three left it was not.
    queue.push(request(2, "c"));
    EXPECT_EQ(queue.full_source(start), 2u) << "room for the margin only";
    // The shed source's requests still get in while there is room.
    queue.push(request(2, "d"));
    queue.push(request(2, "e"));
    EXPECT_EQ(queue.size(), 5u);
    // Naming a source does not close the queue to it: push still accepts its requests up to the
    // bound of five.
    EXPECT_EQ(queue.counts().overflow, 0u);
}

// A quarter of 400 ms is 100 ms. Source 2 has the longest line of the lowest tier and its oldest
// request came at 10 ms, so it is named from 110 ms on. At 109 ms "d" has already waited 109 ms,
// but source 3's line is shorter and does not count.
TEST(IntakeQueue, NamesTheSourceToShedOnceItsOldestRequestWaitedAQuarterOfTheLimit) {
    // Room for many more: only the wait counts, that of the heaviest line's oldest request.
    IntakeQueue queue(100, 400ms);
    queue.push(request(1, "a", 0ms, Precedence::KnownSource));
    queue.push(request(2, "b", 10ms));
    queue.push(request(2, "c", 20ms));
    queue.push(request(3, "d", 0ms));
    const struct {
        std::chrono::milliseconds now;
        std::optional<uint32_t> shed;
    } cases[] = {
        {109ms, std::nullopt},
        {110ms, 2},
        {1000ms, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(queue.full_source(start + c.now), c.shed) << c.now.count();
    }
    // A queue of its own, because in the one above the lower tiers would be named first and hide
    // the rule for credentials.
    IntakeQueue credentials(100, 400ms);
    credentials.push(request(1, "a", 0ms, Precedence::Credentials));
    EXPECT_EQ(credentials.full_source(start + 1000ms), std::nullopt) << "never with credentials";
}
