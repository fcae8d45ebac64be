/*
 * Remembers when each source was last marked, using a map for lookups and a queue of markings for
 * eviction. mark updates both, then drops entries from the queue's front until it meets a live one
 * within capacity and lifetime.
 */
#include "sipua/known_sources.h"

#include <deque>

namespace sipua {

void KnownSources::mark(uint32_t source, Clock::time_point now) {
    last_marked[source] = now;
    markings.emplace_back(source, now);
    while (!markings.empty()) {
        const auto [oldest, marked] = markings.front();
        const auto found = last_marked.find(oldest);
        const bool outdated = found == last_marked.end() || found->second != marked;
        // With capacity 2 and markings A, B, A, C, the first A is outdated and only popped; B is
        // live and gets erased, leaving A and C.
        if (!outdated && last_marked.size() <= capacity && now - marked <= lifetime) {
            break;
        }
        if (!outdated) {
            last_marked.erase(found);
        }
        markings.pop_front();
    }
    // An address marked again and again leaves outdated markings behind the oldest live one.
    if (markings.size() > 2 * last_marked.size() + 16) {
        std::erase_if(markings, [this](const auto &marking) {
            const auto found = last_marked.find(marking.first);
            return found == last_marked.end() || found->second != marking.second;
        });
    }
}

// Checks the age itself, since expired entries are removed only when mark runs.
bool KnownSources::contains(uint32_t source, Clock::time_point now) const {
    const auto found = last_marked.find(source);
    return found != last_marked.end() && now - found->second <= lifetime;
}

void KnownSources::clear() {
    last_marked.clear();
    markings.clear();
}

}  // namespace sipua
