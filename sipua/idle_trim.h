// When to hand back to the system what a burst of requests left freed inside malloc.
//
// A flood leaves the heap grown by its transactions, stored answers and waiting requests; once
// they are over malloc keeps the freed memory for reuse, and the process stays at its peak
// size. The layer tells this how much it holds after each turn; each time that has fallen to
// half of the most it held since the last trim, by at least a burst's worth, the caller trims
// (malloc_trim) outside its mutex: a few times as a burst drains, never under a steady load.
// What goes after the last halving (the tail of a burst, and what the consumer freed of it
// meanwhile) is trimmed too, at most once a second while the count still falls, and once more
// when it has stopped falling. Then, for as long as what a burst opened may outlive it, every
// few seconds whatever the count: the last transactions of a burst wait for their timers
// (64 x T1 for an unacknowledged answer), and what the consumer frees shows in no count.
#pragma once

#include <chrono>
#include <cstddef>

namespace sipua {

class IdleTrim {
  public:
    using Clock = std::chrono::steady_clock;
    // Live items: transactions, dialogs, calls, stored answers, waiting requests and events.
    static constexpr size_t burst = 256;
    // The fall that is still worth a trim once a burst drains, and the time between those.
    static constexpr size_t tail = burst / 8;
    static constexpr std::chrono::seconds tail_interval{1};
    // The time between trims once the count has stopped falling, and how long after the last
    // trim of a burst they go on (64 x T1 with the default T1).
    static constexpr std::chrono::seconds settle_interval{4};
    static constexpr std::chrono::seconds settle_for{32};

    // True when the caller should trim now.
    bool note(size_t live, Clock::time_point now) {
        if (live > peak) {
            peak = live;
        }
        if (peak - live >= burst && live <= peak / 2) {
            return trimmed(live, now);
        }
        if (draining && now - last_trim >= tail_interval) {
            const bool still_falling = peak - live >= tail;
            trimmed(live, now);
            draining = still_falling;
            return true;
        }
        if (!draining && now < settled && now - last_trim >= settle_interval) {
            last_trim = now;
            return true;
        }
        return false;
    }

  private:
    bool trimmed(size_t live, Clock::time_point now) {
        peak = live;
        draining = true;
        last_trim = now;
        settled = now + settle_for;
        return true;
    }

    size_t peak = 0;
    bool draining = false;  // since a halving, until a second passes without a tail's fall
    Clock::time_point last_trim;
    Clock::time_point settled;  // the end of the trims every settle_interval
};

}  // namespace sipua
