// New requests waiting for the layer to handle them: a bounded queue, fair among the addresses
// they come from, that serves some requests ahead of others and drops what has waited too long
// to be of use.
//
// Under more load than the instance can serve, requests wait here rather than as live
// transactions and events. They wait in three tiers: requests that carry credentials (each
// completes a flow a challenge was already spent on), those of sources the layer knows (a
// REGISTER of theirs was answered 2xx), and the rest; so that a flood of unknown or new
// requests delays neither a registered agent nor the flows already under way. The first tier
// with requests is served, except that a lower one gets a turn once it has let a few requests
// go first (its patience): a flood with credentials, forged or those of many flows under way,
// delays a known source's request by a few turns, not by all it holds. Within a tier each source
// address has its own line and the lines take turns, so that a few addresses flooding the port
// delay another's request by one turn each, not by everything they sent. Past the capacity the
// oldest request of the longest line of the lowest tier goes (a source that is not the heaviest
// always gets in); a newcomer of a lower tier than everything waiting is the one dropped. A request
// that has waited longer than the limit when its turn comes is dropped unanswered: its sender has
// retransmitted it meanwhile (T1), and the retransmission that next arrives is queued afresh. A
// retransmission of a request still waiting is absorbed, and the request waits on in its place as
// if received again: its sender has just restarted its timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sipua/osip_ptr.h"

namespace sipua {

// In the order the tiers are served.
enum class Precedence { Credentials, KnownSource, Other };

struct WaitingRequest {
    uint32_t source = 0;  // the IPv4 address it came from
    std::string key;      // what its retransmissions share (server_key), empty when nothing
    Precedence precedence = Precedence::Other;
    std::chrono::steady_clock::time_point received;
    OsipEventPtr event;
};

class IntakeQueue {
  public:
    // What the queue did besides passing requests on, since it was made.
    struct Counts {
        uint64_t absorbed = 0;     // retransmissions of a request still waiting
        uint64_t stale = 0;        // dropped after waiting longer than the limit
        uint64_t overflow = 0;     // dropped because the queue was full
        uint64_t turned_away = 0;  // shed unparsed and answered 503 (full_source)
    };

    // Some 4 KB each once parsed: a few MB at most, more than a T1 of the layer's peak rate.
    static constexpr size_t default_capacity = 4096;
    IntakeQueue(size_t capacity, std::chrono::steady_clock::duration max_wait,
                size_t shed_margin = 0)
        : capacity(capacity), shed_margin(shed_margin), max_wait(max_wait) {}

    void set_max_wait(std::chrono::steady_clock::duration wait) { max_wait = wait; }

    void push(WaitingRequest request);
    // The next request to handle at `now`, the sources taking turns; none when nothing waits.
    std::optional<WaitingRequest> pop(std::chrono::steady_clock::time_point now);

    bool empty() const { return waiting == 0; }
    size_t size() const { return waiting; }
    const Counts &counts() const { return totals; }
    void clear();
    // When no more than `shed_margin` more requests fit, or the oldest request of that source
    // has waited a quarter of the limit at `now`: the source whose next requests without
    // credentials would only push out older ones of its own line, be dropped themselves, or
    // wait so long that their senders retransmit them (the heaviest of the lowest tier). Its
    // requests may be shed unparsed meanwhile, and counted here. With a turn of reads as the
    // margin, a turn does not parse a turn's worth of that source's requests into the little
    // room the consumer made, most of them only to push out others. By the wait, what is
    // served is answered well before its sender's first retransmission, and under a steady
    // flood the queue holds a fraction of T1's work instead of all it has room for.
    std::optional<uint32_t> full_source(std::chrono::steady_clock::time_point now) const;
    void count_shed(uint64_t dropped, uint64_t answered) {
        totals.overflow += dropped;
        totals.turned_away += answered;
    }
    // The requests the queue dropped or absorbed since the last call, for the caller to free
    // where freeing them holds up no one (outside its mutex).
    std::vector<OsipEventPtr> take_discarded() { return std::exchange(discarded, {}); }

  private:
    struct Line {
        std::deque<WaitingRequest> requests;
        bool has_turn = false;  // listed in its tier's `turns`
    };
    struct Tier {
        std::unordered_map<uint32_t, Line> lines;
        std::deque<uint32_t> turns;                       // sources in the order of their turn
        std::set<std::pair<size_t, uint32_t>> by_length;  // non-empty lines, the longest last
        size_t waiting = 0;
    };
    static constexpr size_t tier_count = 3;
    // How many requests of other tiers a tier with requests waiting lets go first before it
    // takes the next turn itself, whatever waits above it.
    static constexpr std::array<size_t, tier_count> patience = {0, 4, 8};

    WaitingRequest take_front(Tier &tier, uint32_t source, Line &line);
    // The front of the line whose turn it is in `tier`, which holds some request.
    WaitingRequest take_turn(Tier &tier);
    static void forget_emptied_lines(Tier &tier);
    static void set_length(Tier &tier, uint32_t source, size_t before, size_t after);
    // Makes room for a request of `tier_index` from `source`; false when that request is the
    // one to drop.
    bool make_room(size_t tier_index, uint32_t source);

    size_t capacity;
    size_t shed_margin;
    std::chrono::steady_clock::duration max_wait;
    std::array<Tier, tier_count> tiers;
    std::array<size_t, tier_count> passed_over{};  // requests handed out while it waited
    // The waiting requests that have a key (a deque keeps its elements in place as it grows
    // and shrinks at its ends).
    std::unordered_map<std::string, WaitingRequest *> keys;
    size_t waiting = 0;
    Counts totals;
    std::vector<OsipEventPtr> discarded;
};

}  // namespace sipua
