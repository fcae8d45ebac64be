// Deadlines ordered by time, at most one per key: the next one due is found, and the due ones
// taken, without looking at the keys whose time has not come.
#pragma once

#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sipua {

template <typename Key>
class Deadlines {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    // Sets the deadline of `key`, replacing the one it had.
    void set(Key key, time_point when) {
        cancel(key);
        by_key.emplace(key, when);
        by_time.emplace(when, key);
    }

    void cancel(Key key) {
        auto found = by_key.find(key);
        if (found == by_key.end()) {
            return;
        }
        by_time.erase({found->second, key});
        by_key.erase(found);
    }

    // The earliest deadline; time_point::max() when there is none.
    time_point next() const { return by_time.empty() ? time_point::max() : by_time.begin()->first; }

    // The keys whose deadline is not after `now`, earliest first; their deadlines are gone.
    std::vector<Key> take_due(time_point now) {
        std::vector<Key> due;
        while (!by_time.empty() && by_time.begin()->first <= now) {
            due.push_back(by_time.begin()->second);
            by_key.erase(by_time.begin()->second);
            by_time.erase(by_time.begin());
        }
        return due;
    }

    void clear() {
        by_time.clear();
        by_key.clear();
    }

  private:
    std::set<std::pair<time_point, Key>> by_time;
    std::unordered_map<Key, time_point> by_key;
};

}  // namespace sipua
