// What a parsed message must hold before the layer uses it. osip's parser accepts messages
// without Via, From, To, Call-ID or CSeq, CSeq numbers that are not numbers, status codes
// outside 100 to 699, bodies shorter than their Content-Length, headers given twice that
// it keeps only once, and 2xx answers to an INVITE without the To tag that names their dialog;
// it refuses a whole message for one header it cannot read. From and To tags without a value
// are taken, which osip's dialog matching then reads unchecked.
#pragma once

#include <cstddef>
#include <string>

#include "sipua/osip_ptr.h"

namespace sipua {

struct Verdict {
    enum Kind {
        Accept,
        Refuse,  // a request that can still be answered: `status` with `reason`
        Drop,    // nothing to answer with, or a response: dropped unseen
    };
    Kind kind = Accept;
    int status = 0;      // 400, or 505 for another SIP version
    std::string reason;  // the reason phrase: what was wrong
};

// osip's parser of multipart bodies loses the first Content-Type of a part that has two, and
// with it memory on every such datagram: one is dropped before it is parsed. True also for a
// few texts that only look like such a part.
bool body_part_repeats_content_type(const char *text, size_t length);

// `text` and `length` are the datagram the message was parsed from.
Verdict check_message(const osip_message_t &message, const char *text, size_t length);

// For a datagram that osip could not parse: a request whose start line, Via, From, To,
// Call-ID and CSeq can still be read is refused, with `answerable` set to a message holding
// just those; anything else is dropped.
Verdict check_unparsed(const char *text, size_t length, MessagePtr *answerable);

// Keeps the body of a message without Content-Type, which osip drops: its first `Content-Length`
// bytes past the header section of `text`. A message checked by check_message only.
void keep_untyped_body(osip_message_t &message, const char *text, size_t length);

// The tag parameter of a From or To header, or null.
const char *tag_of(const osip_from_t *header);

// The value of a parameter in a Via's or a URI's list; null when it is absent or has none.
const char *parameter_value(const osip_list_t *parameters, const char *name);

// Same Call-ID and From tag: `b` (an answer to `a`, or its CANCEL) belongs to `a`'s call.
bool same_call(const osip_message_t &a, const osip_message_t &b);

}  // namespace sipua
