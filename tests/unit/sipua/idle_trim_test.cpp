// When the layer trims malloc's memory: as a burst falls away, not under a steady load or
// after a small one.
#include <gtest/gtest.h>

#include <vector>

#include "sipua/idle_trim.h"

using sipua::IdleTrim;

TEST(IdleTrim, AsABurstFallsAway) {
    const struct {
        const char *what;
        std::vector<size_t> live;  // after each turn
        std::vector<bool> trims;
    } cases[] = {
        {"a burst draining",
         {0, 5000, 9000, 6000, 4500, 3000, 2000, 300, 0},
         {0, 0, 0, 0, 1, 0, 1, 1, 1}},
        {"steady load", {30000, 29000, 31000, 28000, 30000}, {0, 0, 0, 0, 0}},
        {"too small to be a burst", {200, 100, 0}, {0, 0, 0}},
        {"a second burst", {2000, 100, 50, 4000, 400}, {0, 1, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        IdleTrim trim;
        std::vector<bool> trims;
        for (size_t live : c.live) {
            trims.push_back(trim.note(live));
        }
        EXPECT_EQ(trims, c.trims) << c.what;
    }
}
