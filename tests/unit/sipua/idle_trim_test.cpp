// When the layer trims malloc's memory: as a burst falls away, as its tail goes and for a while
// after it, not under a steady load or after a small one.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sipua/idle_trim.h"

using sipua::IdleTrim;
using namespace std::chrono_literals;

TEST(IdleTrim, AsABurstFallsAway) {
    const auto start = IdleTrim::Clock::time_point() + 1h;
    const struct {
        const char *what;
        // The live count after each turn, and the milliseconds from the start at that turn.
        std::vector<std::pair<size_t, int>> turns;
        std::vector<bool> trims;
    } cases[] = {
        {"a burst draining",
         {{0, 0},
          {5000, 10},
          {9000, 20},
          {6000, 30},
          {4500, 40},
          {3000, 50},
          {2000, 60},
          {300, 70},
          {0, 80}},
         {0, 0, 0, 0, 1, 0, 1, 1, 1}},
        {"steady load",
         {{30000, 0}, {29000, 1000}, {31000, 2000}, {28000, 3000}, {30000, 4000}},
         {0, 0, 0, 0, 0}},
        {"too small to be a burst", {{200, 0}, {100, 2000}, {0, 4000}}, {0, 0, 0}},
        {"a second burst",
         {{2000, 0}, {100, 10}, {50, 20}, {4000, 30}, {400, 40}},
         {0, 1, 0, 0, 1}},
        {"its tail, a second apart, while it still falls, and once after",
         {{2000, 0},
          {400, 10},
          {300, 500},
          {300, 1010},
          {250, 2010},
          {240, 3010},
          {230, 4010},
          {100, 5010}},
         {0, 1, 0, 1, 1, 1, 0, 0}},
        {"then every few seconds whatever the count, until 32 s after its last trim",
         {{2000, 0},
          {400, 10},
          {400, 1010},
          {400, 3000},
          {400, 5100},
          {420, 9200},
          {400, 30000},
          {400, 34000},
          {400, 40000}},
         {0, 1, 1, 0, 1, 1, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        IdleTrim trim;
        std::vector<bool> trims;
        for (const auto &[live, ms] : c.turns) {
            trims.push_back(trim.note(live, start + std::chrono::milliseconds(ms)));
        }
        EXPECT_EQ(trims, c.trims) << c.what;
    }
}
