// When to hand back to the system what a burst of requests left freed inside malloc.
//
// A flood leaves the heap grown by its transactions, stored answers and waiting requests; once
// they are over malloc keeps the freed memory for reuse, and the process stays at its peak
// size. The layer tells this how much it holds after each turn; each time that has fallen to
// half of the most it held since the last trim, by at least a burst's worth, the caller trims
// (malloc_trim) outside its mutex: a few times as a burst drains, never under a steady load.
#pragma once

#include <cstddef>

namespace sipua {

class IdleTrim {
  public:
    // Live items: transactions, dialogs, calls, stored answers, waiting requests and events.
    static constexpr size_t burst = 256;

    // True when the caller should trim now.
    bool note(size_t live) {
        if (live > peak) {
            peak = live;
        }
        if (peak - live < burst || live > peak / 2) {
            return false;
        }
        peak = live;
        return true;
    }

  private:
    size_t peak = 0;
};

}  // namespace sipua
