// The keys the layer finds transactions by, instead of comparing a message with each of them.
#pragma once

#include <optional>
#include <string>

#include "sipua/osip_ptr.h"

namespace sipua {

// What a retransmission of `request` shares with it, and what the server transaction it
// belongs to was opened with (RFC 3261 17.2.3): the top Via's branch and sent-by, and the CSeq
// method, an ACK's being its INVITE's. None for a request whose branch lacks the magic cookie:
// those are matched the RFC 2543 way, by osip.
std::optional<std::string> retransmission_key(const osip_message_t &request);

// What an answer shares with the request of ours it answers (RFC 3261 17.1.3): the top Via's
// branch and the CSeq method. For a request or a response; none without a branch.
std::optional<std::string> answer_key(const osip_message_t &message);

// The Call-ID as one text, as osip's dialogs keep it; empty without one.
std::string call_id_text(const osip_message_t &message);

}  // namespace sipua
