// The final answers of non-INVITE server transactions that are over: a retransmission of their
// request gets its answer again for 64×T1 (RFC 3261 17.2.2), without a live osip transaction
// walked by every pass meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sipua/osip_ptr.h"

namespace sipua {

enum class Role;

struct AnsweredRequest {
    std::string key;  // retransmission_key of the request (sipua/transaction_keys.h)
    int tid = 0;
    Role role{};
    int cid = 0;
    int did = 0;
    std::string answer;  // the final answer as sent, and where it went
    std::string host;
    int port = 0;
    std::chrono::steady_clock::time_point expires;
};

// Kept in the order they were answered: with one lifetime for all, the oldest expires first.
// The store is bounded, so that a flood of requests cannot grow it without end: past its
// capacity the oldest answers go early, and only their retransmissions are then not absorbed.
class AnsweredRequests {
  public:
    // About 2 records a registration flow for 64×T1: room for some 500 flows a second. Under
    // more, answers go after a few seconds, which still covers the retransmissions of an
    // answer lost at T1 to T2: some 850 bytes a record, and at 200,000 the layer served a
    // flood from a heap of 170 MB at two thirds of its rate.
    static constexpr size_t default_capacity = 32768;
    explicit AnsweredRequests(size_t capacity = default_capacity) : capacity(capacity) {}

    void add(AnsweredRequest answered);
    // The live record for a request's key or for a tid, else null.
    const AnsweredRequest *by_key(const std::string &key,
                                  std::chrono::steady_clock::time_point now) const;
    const AnsweredRequest *by_tid(int tid, std::chrono::steady_clock::time_point now) const;
    // Drops the records whose time is over, and the oldest past the capacity; true when a
    // record of a call or a dialog went. The cids and dids no record holds any more are added
    // to `released` when one is given.
    bool expire(std::chrono::steady_clock::time_point now, std::vector<int> *released = nullptr);
    void clear();
    size_t size() const { return records.size(); }
    // A call or dialog stays while the answers of its requests are kept.
    bool holds_call(int cid) const { return held_cids.contains(cid); }
    bool holds_dialog(int did) const { return held_dids.contains(did); }
    std::chrono::steady_clock::time_point next_expiry() const;

  private:
    const AnsweredRequest *at(uint64_t sequence, std::chrono::steady_clock::time_point now) const;

    size_t capacity;
    std::deque<AnsweredRequest> records;
    uint64_t first_sequence = 0;  // that of records.front()
    std::unordered_map<std::string, uint64_t> by_key_sequence;
    std::unordered_map<int, uint64_t> by_tid_sequence;
    std::unordered_map<int, int> held_cids;  // records per cid and did, 0 not counted
    std::unordered_map<int, int> held_dids;
};

}  // namespace sipua
