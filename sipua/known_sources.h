// The source addresses the layer knows: those a REGISTER of was answered 2xx, which only an
// agent gets. The intake serves their requests ahead of unknown sources' (intake_queue.h).
//
// Bounded, so that no number of addresses grows it without end: past its capacity the address
// marked longest ago is forgotten first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace sipua {

class KnownSources {
  public:
    using Clock = std::chrono::steady_clock;
    // As long as a usual registration: an agent that stops refreshing becomes unknown again.
    static constexpr std::chrono::hours default_lifetime{1};
    static constexpr size_t default_capacity = 100000;
    explicit KnownSources(size_t capacity = default_capacity,
                          Clock::duration lifetime = default_lifetime)
        : capacity(capacity), lifetime(lifetime) {}

    void mark(uint32_t source, Clock::time_point now);
    bool contains(uint32_t source, Clock::time_point now) const;
    size_t size() const { return last_marked.size(); }
    void clear();

  private:
    size_t capacity;
    Clock::duration lifetime;
    std::unordered_map<uint32_t, Clock::time_point> last_marked;
    // Every marking in order; one that a later marking of its address outdated is skipped.
    std::deque<std::pair<uint32_t, Clock::time_point>> markings;
};

}  // namespace sipua
