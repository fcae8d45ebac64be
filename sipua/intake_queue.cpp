/*
 * Holds waiting requests in one line per source address and serves the sources in turn, so a busy
 * source cannot hold back the others. push ignores a request whose key is already waiting and, at
 * capacity, evicts from the longest line; pop discards requests that waited too long. The lines,
 * turns, keys, length index and waiting count describe the same requests and must change together.
 */
#include "sipua/intake_queue.h"

namespace sipua {

// Lines of length 0 have no entry, and before must be the exact indexed length, or a stale entry
// would remain.
void IntakeQueue::set_length(uint32_t source, size_t before, size_t after) {
    if (before > 0) {
        by_length.erase({before, source});
    }
    if (after > 0) {
        by_length.emplace(after, source);
    }
}

WaitingRequest IntakeQueue::take_front(uint32_t source, Line &line) {
    WaitingRequest request = std::move(line.requests.front());
    line.requests.pop_front();
    set_length(source, line.requests.size() + 1, line.requests.size());
    if (!request.key.empty()) {
        keys.erase(request.key);
    }
    --waiting;
    return request;
}

void IntakeQueue::push(WaitingRequest request) {
    if (!request.key.empty() && keys.contains(request.key)) {
        ++totals.absorbed;
        return;
    }
    const uint32_t source = request.source;
    Line &line = lines[source];
    if (waiting >= capacity) {
        // The oldest of the longest line goes; the newcomer's own, when it is as long as any.
        const auto &[longest, heaviest] = *by_length.rbegin();
        // Copied rather than referenced, because take_front erases the index entry that heaviest
        // refers to. If both lines hold 3, the newcomer's source loses its oldest.
        const uint32_t evicted = line.requests.size() >= longest ? source : heaviest;
        take_front(evicted, lines.at(evicted));
        ++totals.overflow;
    }
    if (!request.key.empty()) {
        keys.insert(request.key);
    }
    line.requests.push_back(std::move(request));
    set_length(source, line.requests.size() - 1, line.requests.size());
    ++waiting;
    // The flag keeps a source from standing in turns twice.
    if (!line.has_turn) {
        line.has_turn = true;
        turns.push_back(source);
    }
}

std::optional<WaitingRequest> IntakeQueue::pop(std::chrono::steady_clock::time_point now) {
    while (!turns.empty()) {
        const uint32_t source = turns.front();
        turns.pop_front();
        auto found = lines.find(source);
        Line &line = found->second;
        if (line.requests.empty()) {
            lines.erase(found);  // emptied by the overflow while it waited for its turn
            continue;
        }
        WaitingRequest request = take_front(source, line);
        if (line.requests.empty()) {
            lines.erase(found);
        } else {
            turns.push_back(source);
        }
        if (now - request.received > max_wait) {
            ++totals.stale;
            // Its line's next turn comes after the other sources', as if it had been served.
            continue;
        }
        return request;
    }
    return std::nullopt;
}

// The totals are kept.
void IntakeQueue::clear() {
    lines.clear();
    turns.clear();
    by_length.clear();
    keys.clear();
    waiting = 0;
}

}  // namespace sipua
