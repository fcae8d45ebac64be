// SIP URI equivalence (RFC 3261 19.1.4), on URIs parsed by osip, which has already undone
// their %HEX escapes.
#pragma once

#include "sipua/osip_ptr.h"

namespace sipua {

// Same scheme; same user and password (case-sensitive); same host (ignoring case); the same
// port, or none in both; the parameters user, ttl, method, maddr and transport in both or in
// neither, and every parameter present in both equal (ignoring case); the same headers.
// URIs of other schemes than sip and sips are equal when their texts are.
bool same_uri(const osip_uri_t &a, const osip_uri_t &b);

}  // namespace sipua
