// The nonces that the driver's digest challenges carried, with their issue times.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/xml_config.h"

// "sip.nonce-lifetime" in seconds; 300 when empty, 0 or negative.
int nonce_lifetime(XMLConfig *config);

// Used under the global lock only, like the driver's other tables.
class NonceTable {
  public:
    // Some 5 s of challenges at the layer's peak rate, in the room 16,384 strings took: a flow
    // whose credentials come after its nonce went fails (stale) and starts again.
    static const size_t default_capacity = 32768;

    explicit NonceTable(size_t capacity = default_capacity);

    // Records `nonce` as issued at `now`. Nonces older than `lifetime` seconds are forgotten,
    // and beyond the capacity the oldest go first.
    void add(const std::string &nonce, time_t now, int lifetime);
    // The nonce is recorded and was issued less than `lifetime` seconds before `now`.
    bool valid(const std::string &nonce, time_t now, int lifetime) const;
    size_t size() const { return issued.size(); }

  private:
    // A nonce is eight lower-case hexadecimal digits: kept as the number they write, an entry
    // takes half the room a string's does, which a full table under a flood of registrations
    // makes a megabyte. Any other text is no nonce of ours.
    static std::optional<uint32_t> number_of(const std::string &nonce);
    void drop_oldest();

    size_t capacity;
    std::deque<std::pair<uint32_t, time_t>> order;  // oldest first
    std::unordered_map<uint32_t, time_t> issued;
};
