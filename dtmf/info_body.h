// The digit a SIP INFO body carries.
#pragma once

#include <optional>
#include <string>

// `content_type` is the request's type and subtype ("text/plain" for a request without
// Content-Type). A body of type "application/dtmf-relay" (any letter case) carries the digit
// after "Signal=" at its start; a body of any other type is the digit itself. Blanks before
// the digit are passed over; nothing there, or a line break or another control character, is
// no digit.
std::optional<char> info_body_digit(const std::string &content_type, const std::string &body);
