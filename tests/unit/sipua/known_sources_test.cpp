// The known sources: how long an address stays known, and which one goes past the bound.
#include <gtest/gtest.h>

#include "sipua/known_sources.h"

using sipua::KnownSources;
using namespace std::chrono_literals;

namespace {
const auto start = std::chrono::steady_clock::time_point() + 1h;
}

TEST(KnownSources, ForgetsAfterItsLifetimeAndTheLongestAgoFirst) {
    KnownSources known(2, 10s);
    known.mark(1, start);
    EXPECT_TRUE(known.contains(1, start + 10s));
    EXPECT_FALSE(known.contains(1, start + 11s));
    EXPECT_FALSE(known.contains(2, start));

    known.mark(2, start + 1s);
    known.mark(1, start + 2s);  // marked again: now the newer of the two
    known.mark(3, start + 3s);
    EXPECT_FALSE(known.contains(2, start + 3s)) << "marked longest ago";
    EXPECT_TRUE(known.contains(1, start + 3s));
    EXPECT_TRUE(known.contains(3, start + 3s));
    EXPECT_EQ(known.size(), 2u);
}
