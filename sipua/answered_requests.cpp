// The store of answered non-INVITE requests, and the key a retransmission is matched with.
#include "sipua/answered_requests.h"

#include <cstring>

#include "sipua/checks.h"

namespace sipua {
namespace {

void hold(std::unordered_map<int, int> &held, int id) {
    if (id != 0) {
        ++held[id];
    }
}

// True when `id` was held.
bool release(std::unordered_map<int, int> &held, int id) {
    auto found = held.find(id);
    if (found == held.end()) {
        return false;
    }
    if (--found->second == 0) {
        held.erase(found);
    }
    return true;
}

}  // namespace

std::optional<std::string> retransmission_key(const osip_message_t &request) {
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&request.vias, 0));
    if (via == nullptr || via->host == nullptr || request.cseq == nullptr ||
        request.cseq->method == nullptr) {
        return std::nullopt;
    }
    const char *branch = parameter_value(&via->via_params, "branch");
    if (branch == nullptr || strncmp(branch, "z9hG4bK", 7) != 0) {
        return std::nullopt;  // matched the RFC 2543 way, which osip's transaction keeps doing
    }
    // A sent-by without port is the same as one with 5060, as osip compares them.
    const char *port = via->port != nullptr ? via->port : "5060";
    return std::string(branch) + '\n' + via->host + '\n' + port + '\n' + request.cseq->method;
}

void AnsweredRequests::add(AnsweredRequest answered) {
    const uint64_t sequence = first_sequence + records.size();
    by_key_sequence[answered.key] = sequence;
    by_tid_sequence[answered.tid] = sequence;
    hold(held_cids, answered.cid);
    hold(held_dids, answered.did);
    records.push_back(std::move(answered));
}

const AnsweredRequest *AnsweredRequests::at(uint64_t sequence,
                                            std::chrono::steady_clock::time_point now) const {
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

bool AnsweredRequests::expire(std::chrono::steady_clock::time_point now) {
    bool released = false;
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
        released = release(held_cids, oldest.cid) || released;
        released = release(held_dids, oldest.did) || released;
        records.pop_front();
        ++first_sequence;
    }
    return released;
}

std::chrono::steady_clock::time_point AnsweredRequests::next_expiry() const {
    return records.empty() ? std::chrono::steady_clock::time_point::max() : records.front().expires;
}

void AnsweredRequests::clear() {
    records.clear();
    first_sequence = 0;
    by_key_sequence.clear();
    by_tid_sequence.clear();
    held_cids.clear();
    held_dids.clear();
}

}  // namespace sipua
