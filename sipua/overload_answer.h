// The answer to a request the intake sheds before osip parses it: 503 with Retry-After, built
// without a transaction from the datagram's own lines. Dropped unanswered, the request would be
// retransmitted into the flood for as long as its sender's timers run (and a closed-loop sender
// keeps each such flow open meanwhile); answered, its sender stops and comes back later
// (RFC 3261 21.5.4). It costs a fraction of osip's parse.
//
// Only for a plain request: one top Via value in its own header with an IPv4 sent-by over UDP
// and no quoted parameter, exactly one From, To, Call-ID and CSeq. Anything else gets nothing,
// and is dropped unanswered as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sipua/header_lines.h"

namespace sipua {

struct OverloadAnswer {
    std::string text;
    int port = 0;  // where it goes at the request's source address (RFC 3581, RFC 3261 18.2.2)
};

// `source` and `source_port` are where the datagram came from; the top Via of the answer
// carries them as a received request's does (received, rport). `salt` makes the To tag, which
// is the same for every retransmission of the request. Fills `answer`, whose room is reused;
// false when the request is not one to answer so.
bool overload_answer(const HeaderSection &request, std::string_view source, int source_port,
                     std::string_view user_agent, uint64_t salt, OverloadAnswer &answer);

}  // namespace sipua
