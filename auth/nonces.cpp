/*
 * Remembers issued nonces in two structures: a queue in order of issue, from whose front old
 * entries leave, and a map that finds a nonce's issue time. Adding trims the queue first, then
 * writes to both. Checking only reads, so an expired nonce is refused at once but stays stored
 * until a later add.
 */
#include "auth/nonces.h"

#include "driver/driver_sip.h"
#include "driver/numbers.h"

namespace {

const int default_nonce_lifetime = 300;

}  // namespace

int nonce_lifetime(XMLConfig *config) {
    const int lifetime = read_number(config->get_value("sip.nonce-lifetime"));
    return lifetime > 0 ? lifetime : default_nonce_lifetime;
}

// At least 1: with 0, the capacity loop in add would go on popping an empty queue.
NonceTable::NonceTable(size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

void NonceTable::add(const std::string &nonce, time_t now, int lifetime) {
    while (!order.empty() && now - order.front().second >= lifetime) {
        drop_oldest();
    }
    while (order.size() >= capacity) {
        drop_oldest();
    }
    order.emplace_back(nonce, now);
    issued[nonce] = now;
}

bool NonceTable::valid(const std::string &nonce, time_t now, int lifetime) const {
    const auto found = issued.find(nonce);
    return found != issued.end() && now - found->second < lifetime;
}

void NonceTable::drop_oldest() {
    const auto found = issued.find(order.front().first);
    // A nonce drawn again was recorded again later: only its latest entry counts.
    if (found != issued.end() && found->second == order.front().second) {
        issued.erase(found);
    }
    order.pop_front();
}

void NonceTableFree::operator()(NonceTable *table) const {
    delete table;
}
