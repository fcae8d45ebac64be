// Text helpers shared by the parts that read and write SIP header values.
#pragma once

#include <string>

#include <osipparser2/osip_parser.h>

// osip's nullable C strings as text: null reads as empty.
std::string text_of(const char *text);

// `text` as a quoted-string (RFC 3261 25.1), so that a value can neither end the string early
// nor start a header of its own: quotes and backslashes are escaped, and line breaks, which a
// quoted-string cannot carry, become spaces.
std::string quoted_string(const std::string &text);

// The message's first body as text up to its first zero byte; a message without body gives "".
std::string first_body_text(osip_message_t *message);
