/*
 * Keeps issued nonces in two structures that change together: a queue in issue order, which
 * decides what to forget, and a map from number to latest issue time, which answers lookups.
 * Adding prunes expired entries first, then makes room; checking changes nothing, so a nonce can
 * pass repeatedly until it ages out.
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

// At least 1, because with 0 the eviction loop in add would go on to pop an empty queue.
NonceTable::NonceTable(size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

std::optional<uint32_t> NonceTable::number_of(const std::string &nonce) {
    if (nonce.size() != 8) {
        return std::nullopt;
    }
    uint32_t number = 0;
    for (const char c : nonce) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Eight digits fill the 32 bits exactly, so no shift loses any: "0000001f" gives 1, then 1
        // * 16 + 15 = 31.
        number = number << 4 | digit;
    }
    return number;
}

void NonceTable::add(const std::string &nonce, time_t now, int lifetime) {
    const std::optional<uint32_t> number = number_of(nonce);
    if (!number) {
        return;
    }
    while (!order.empty() && now - order.front().second >= lifetime) {
        drop_oldest();
    }
    while (order.size() >= capacity) {
        drop_oldest();
    }
    order.emplace_back(*number, now);
    issued[*number] = now;
}

bool NonceTable::valid(const std::string &nonce, time_t now, int lifetime) const {
    const std::optional<uint32_t> number = number_of(nonce);
    const auto found = number ? issued.find(*number) : issued.end();
    // Complements the expiry test in add: with a lifetime of 300, age 299 passes and 300 fails.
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
