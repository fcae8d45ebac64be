// The registrar's value types: an agent (an address of record) and one contact binding of it.
// The driver holds them by value in aor_table; the field names of a binding are also the element
// names of the registry dump.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct sip_contact_entry_t {
    int32_t registration = 0;  // seconds since 1970, when last written by a REGISTER
    int32_t expire = 0;        // seconds since 1970, dropped once the clock passes it
    std::string callid;        // Call-ID of the REGISTER that last wrote the binding
    uint32_t cseq = 0;         // its CSeq number
    std::string username;      // user part of the contact URI; equals the binding's key
    std::string ip;            // host part of the contact URI, as written
    int32_t port = 5060;       // port of the contact URI
    // The order of writing in this run (never in the dump): of two bindings registered in the
    // same second, a phone restarted within it, the later one is the newest.
    uint64_t written = 0;
};

struct sip_aor_entry_t {
    std::map<std::string, sip_contact_entry_t> contacts;  // by contact user name
    std::string username;                                 // equals the record's key
    std::string password;
    std::string authuser;
    std::string link_mode;  // "user", "friend" or other
    std::string auth_mode;  // "trusted", "register" or other
    std::string ip;
    int32_t port = 0;
    int32_t max_calls = 0;
    std::string dtmf_mode;
    int32_t dtmf_duration = 0;
    int32_t packet_size = 0;
    bool stale = false;
};
