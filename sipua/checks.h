// What a parsed message must hold before the layer uses it. osip's parser accepts messages
// without Via, From, To, Call-ID or CSeq, CSeq numbers that are not numbers, status codes
// outside 100 to 699, bodies shorter than their Content-Length, From and To tags without a
// value, and 2xx answers to an INVITE without the To tag that names their dialog.
#pragma once

#include <cstddef>

#include "sipua/osip_ptr.h"

namespace sipua {

enum class Verdict {
    Accept,
    Refuse,  // a request that can still be answered: 400
    Drop,    // nothing to answer with, or a response: dropped unseen
};

// osip's parser of multipart bodies loses the first Content-Type of a part that has two, and
// with it memory on every such datagram: one is dropped before it is parsed. True also for a
// few texts that only look like such a part.
bool body_part_repeats_content_type(const char *text, size_t length);

// `text` and `length` are the datagram the message was parsed from.
Verdict check_message(const osip_message_t &message, const char *text, size_t length);

// The tag parameter of a From or To header, or null.
const char *tag_of(const osip_from_t *header);

// The value of a parameter in a Via's or a URI's list; null when it is absent or has none.
const char *parameter_value(const osip_list_t *parameters, const char *name);

// Same Call-ID and From tag: `b` (an answer to `a`, or its CANCEL) belongs to `a`'s call.
bool same_call(const osip_message_t &a, const osip_message_t &b);

}  // namespace sipua
