// The store of answered non-INVITE requests.
#include "sipua/answered_requests.h"

namespace sipua {
namespace {

// Counts the records that name a call or dialog. An id of 0 is left out, so records without a call
// or dialog hold nothing.
void hold(std::unordered_map<int, int> &held, int id) {
    if (id != 0) {
        ++held[id];
    }
}

// True when `id` was held; its last hold noted in `released`.
bool release(std::unordered_map<int, int> &held, int id, std::vector<int> *released) {
    auto found = held.find(id);
    if (found == held.end()) {
        return false;
    }
    // The entry must go at zero: holds_call and holds_dialog only test that the id is present, so
    // a count of 0 left behind would hold it for good.
    if (--found->second == 0) {
        held.erase(found);
        if (released != nullptr) {
            released->push_back(id);
        }
    }
    return true;
}

}  // namespace

// A record's sequence is its index plus first_sequence, so it stays valid while older records are
// popped: with first_sequence 5 and 3 records, the new one gets 8 and sits at index 3. A repeated
// key or tid then points to the newest record. Nothing is trimmed here; expire does that.
void AnsweredRequests::add(AnsweredRequest answered) {
    const uint64_t sequence = first_sequence + records.size();
    by_key_sequence[answered.key] = sequence;
    by_tid_sequence[answered.tid] = sequence;
    hold(held_cids, answered.cid);
    hold(held_dids, answered.did);
    // The move comes last because the lines above still read the key, tid, cid and did.
    records.push_back(std::move(answered));
}

const AnsweredRequest *AnsweredRequests::at(uint64_t sequence,
                                            std::chrono::steady_clock::time_point now) const {
    // The sequence must come from one of the two index maps, which name only records still in the
    // deque; there is no bounds check. A record past its time but not yet dropped by expire is
    // hidden from lookups.
    const AnsweredRequest &record = records[sequence - first_sequence];
    return now < record.expires ? &record : nullptr;
}

const AnsweredRequest *AnsweredRequests::by_key(const std::string &key,
                                                std::chrono::steady_clock::time_point now) const {
    auto found = by_key_sequence.find(key);
    return found == by_key_sequence.end() ? nullptr : at(found->second, now);
}

const AnsweredRequest *AnsweredRequests::by_tid(int tid,
                                                std::chrono::steady_clock::time_point now) const {
    auto found = by_tid_sequence.find(tid);
    return found == by_tid_sequence.end() ? nullptr : at(found->second, now);
}

bool AnsweredRequests::expire(std::chrono::steady_clock::time_point now,
                              std::vector<int> *released_ids) {
    bool released = false;
    // Looking at the front alone is enough, as records with one lifetime expire in the order they
    // were added.
    while (!records.empty() && (now >= records.front().expires || records.size() > capacity)) {
        const AnsweredRequest &oldest = records.front();
        // A newer record of the same key or tid stays.
        auto key = by_key_sequence.find(oldest.key);
        if (key != by_key_sequence.end() && key->second == first_sequence) {
            by_key_sequence.erase(key);
        }
        auto tid = by_tid_sequence.find(oldest.tid);
        if (tid != by_tid_sequence.end() && tid->second == first_sequence) {
            by_tid_sequence.erase(tid);
        }
        // release stands left of || so that it runs every time; the other way round, an earlier
        // true would skip it and leave the count too high.
        released = release(held_cids, oldest.cid, released_ids) || released;
        released = release(held_dids, oldest.did, released_ids) || released;
        // `oldest` refers to the front record, so the pop follows its last use. first_sequence
        // moves with it to keep the indexes right.
        records.pop_front();
        ++first_sequence;
    }
    return released;
}

// An empty store gives max(), a time that never comes due.
std::chrono::steady_clock::time_point AnsweredRequests::next_expiry() const {
    return records.empty() ? std::chrono::steady_clock::time_point::max() : records.front().expires;
}

void AnsweredRequests::clear() {
    records.clear();
    // Numbering can restart only because both index maps are emptied too; an old sequence would
    // point to a wrong or absent record.
    first_sequence = 0;
    by_key_sequence.clear();
    by_tid_sequence.clear();
    held_cids.clear();
    held_dids.clear();
}

}  // namespace sipua
