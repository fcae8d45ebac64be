#include "sipua/intake_queue.h"

namespace sipua {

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
        const auto &[longest, heaviest] = *by_length.rbegin();
        if (line.requests.size() >= longest) {
            ++totals.overflow;  // its own line is the longest: the newest of it is the one to go
            if (line.requests.empty() && !line.has_turn) {
                lines.erase(source);
            }
            return;
        }
        const uint32_t evicted = heaviest;
        take_front(evicted, lines[evicted]);
        ++totals.overflow;
    }
    if (!request.key.empty()) {
        keys.insert(request.key);
    }
    line.requests.push_back(std::move(request));
    set_length(source, line.requests.size() - 1, line.requests.size());
    ++waiting;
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

void IntakeQueue::clear() {
    lines.clear();
    turns.clear();
    by_length.clear();
    keys.clear();
    waiting = 0;
}

}  // namespace sipua
