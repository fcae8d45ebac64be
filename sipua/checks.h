// What a parsed message must hold before the layer uses it. osip's parser accepts messages
// without Via, From, To, Call-ID or CSeq, CSeq numbers that are not numbers, status codes
// outside 100 to 699 and bodies shorter than their Content-Length.
#pragma once

#include <cstddef>

#include "sipua/osip_ptr.h"

namespace sipua {

enum class Verdict {
    Accept,
    Refuse,  // a request that can still be answered: 400
    Drop,    // nothing to answer with, or a response: dropped unseen
};

// `text` and `length` are the datagram the message was parsed from.
Verdict check_message(const osip_message_t &message, const char *text, size_t length);

// The tag parameter of a From or To header, or null.
const char *tag_of(const osip_from_t *header);

}  // namespace sipua
