/*
 * Files requests by tier and source address, and hands them back one at a time. push either merges
 * a request into a waiting one with the same key or appends it to its source's line, evicting
 * through make_room when full; pop chooses a tier and lets take_turn choose the line. Both ways
 * out go through take_front, which keeps the lengths, keys and counters in step with the lines.
 * Dropped requests collect in discarded until the caller takes them. Nothing here locks, so
 * callers must serialise their calls.
 */
#include "sipua/intake_queue.h"

#include <algorithm>

namespace sipua {

// Re-files the line under its new length: growing from 2 to 3 erases {2, source} and adds {3,
// source}. Length 0 is never stored, so whatever rbegin() finds has a front request.
void IntakeQueue::set_length(Tier &tier, uint32_t source, size_t before, size_t after) {
    if (before > 0) {
        tier.by_length.erase({before, source});
    }
    if (after > 0) {
        tier.by_length.emplace(after, source);
    }
}

WaitingRequest IntakeQueue::take_front(Tier &tier, uint32_t source, Line &line) {
    WaitingRequest request = std::move(line.requests.front());
    line.requests.pop_front();
    set_length(tier, source, line.requests.size() + 1, line.requests.size());
    // The entry points into the deque element just popped; left behind, it would let a later push
    // write through a dangling pointer.
    if (!request.key.empty()) {
        keys.erase(request.key);
    }
    --tier.waiting;
    --waiting;
    return request;
}

void IntakeQueue::forget_emptied_lines(Tier &tier) {
    // Lines the overflow emptied wait for their turn to be erased; a tier that holds nothing
    // has no turn coming, so they go now, however many sources the flood had.
    if (tier.waiting == 0) {
        tier.lines.clear();
        tier.turns.clear();
    }
}

bool IntakeQueue::make_room(size_t tier_index, uint32_t source) {
    size_t lowest = tier_count - 1;
    while (tiers[lowest].waiting == 0) {
        --lowest;  // the queue is full, so some tier holds requests
    }
    if (lowest < tier_index) {
        return false;  // everything waiting comes first
    }
    Tier &tier = tiers[lowest];
    // The oldest of the longest line goes; the newcomer's own, when it is as long as any.
    const auto &[longest, heaviest] = *tier.by_length.rbegin();
    uint32_t evicted = heaviest;
    // Within one tier a tie goes against the newcomer: if the longest line holds 5 and its own
    // holds 5, its own oldest is evicted; if its own holds 4, the longest line pays.
    if (lowest == tier_index) {
        const auto own = tier.lines.find(source);
        if (own != tier.lines.end() && own->second.requests.size() >= longest) {
            evicted = source;
        }
    }
    discarded.push_back(take_front(tier, evicted, tier.lines.at(evicted)).event);
    forget_emptied_lines(tier);
    return true;
}

void IntakeQueue::push(WaitingRequest request) {
    // Checked before capacity, so a repeat arriving at a full queue evicts nothing.
    if (!request.key.empty()) {
        const auto found = keys.find(request.key);
        if (found != keys.end()) {
            found->second->received = std::max(found->second->received, request.received);
            ++totals.absorbed;
            discarded.push_back(std::move(request.event));
            return;
        }
    }
    const size_t tier_index = static_cast<size_t>(request.precedence);
    if (waiting >= capacity) {
        ++totals.overflow;
        if (!make_room(tier_index, request.source)) {
            discarded.push_back(std::move(request.event));
            return;
        }
    }
    const uint32_t source = request.source;
    Tier &tier = tiers[tier_index];
    // Looked up only after make_room, which may clear the tier's lines and would invalidate an
    // earlier reference.
    Line &line = tier.lines[source];
    line.requests.push_back(std::move(request));
    WaitingRequest &queued = line.requests.back();
    if (!queued.key.empty()) {
        keys.emplace(queued.key, &queued);
    }
    set_length(tier, source, line.requests.size() - 1, line.requests.size());
    ++tier.waiting;
    ++waiting;
    // A line emptied by overflow stays listed with has_turn set, so refilling it must not list its
    // source twice.
    if (!line.has_turn) {
        line.has_turn = true;
        tier.turns.push_back(source);
    }
}

// The tier must hold a request: each line is listed once in turns, so the loop reaches a non-empty
// one.
WaitingRequest IntakeQueue::take_turn(Tier &tier) {
    for (;;) {
        const uint32_t source = tier.turns.front();
        tier.turns.pop_front();
        auto found = tier.lines.find(source);
        Line &line = found->second;
        if (line.requests.empty()) {
            tier.lines.erase(found);  // emptied by the overflow while it waited for its turn
            continue;
        }
        WaitingRequest request = take_front(tier, source, line);
        if (line.requests.empty()) {
            tier.lines.erase(found);
        } else {
            tier.turns.push_back(source);
        }
        return request;
    }
}

std::optional<WaitingRequest> IntakeQueue::pop(std::chrono::steady_clock::time_point now) {
    while (waiting > 0) {
        size_t index = 0;
        while (tiers[index].waiting == 0) {
            ++index;  // something waits somewhere
        }
        // With tier 0 always occupied, tier 1 is passed over four times and takes the fifth turn.
        // If both lower tiers are due, the higher of them goes first.
        for (size_t lower = index + 1; lower < tier_count; ++lower) {
            if (tiers[lower].waiting > 0 && passed_over[lower] >= patience[lower]) {
                index = lower;
                break;
            }
        }
        for (size_t other = 0; other < tier_count; ++other) {
            const bool waited = other != index && tiers[other].waiting > 0;
            passed_over[other] = waited ? passed_over[other] + 1 : 0;
        }
        WaitingRequest request = take_turn(tiers[index]);
        forget_emptied_lines(tiers[index]);
        if (now - request.received > max_wait) {
            ++totals.stale;
            discarded.push_back(std::move(request.event));
            // Its line's next turn comes after the other sources', as if it had been served.
            continue;
        }
        return request;
    }
    return std::nullopt;
}

std::optional<uint32_t> IntakeQueue::full_source(std::chrono::steady_clock::time_point now) const {
    // Visits tiers 2 and 1, never 0, and judges only the lowest occupied one.
    for (size_t index = tier_count; index-- > 1;) {
        const Tier &tier = tiers[index];
        if (tier.waiting == 0) {
            continue;
        }
        const uint32_t heaviest = tier.by_length.rbegin()->second;
        const WaitingRequest &oldest = tier.lines.at(heaviest).requests.front();
        if (waiting + shed_margin >= capacity || now - oldest.received >= max_wait / 4) {
            return heaviest;
        }
        return std::nullopt;
    }
    return std::nullopt;  // the queue holds requests with credentials only
}

// Waiting and discarded events are destroyed within this call; the totals carry on.
void IntakeQueue::clear() {
    for (Tier &tier : tiers) {
        tier = Tier();
    }
    keys.clear();
    waiting = 0;
    passed_over = {};
    discarded.clear();
}

}  // namespace sipua
