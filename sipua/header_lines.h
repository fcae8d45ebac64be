// The header section of a received datagram as lines, read without osip: for what osip's
// parser does not tell (a header given twice, a NUL byte) and for answering a request that
// osip could not parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sipua {

struct HeaderLine {
    std::string_view name;   // as written, without the spaces around it
    std::string_view value;  // up to the end of its last continuation line, spaces trimmed
    std::string_view text;   // the whole line with its continuation lines, without the end
};

struct HeaderSection {
    std::string_view start_line;
    std::vector<HeaderLine> headers;
    // Where the body starts, past the empty line; npos when the datagram has no empty line.
    size_t body_start = std::string_view::npos;
};

bool equal_ignoring_case(std::string_view text, const char *name);  // false for a null name
std::string_view trimmed(std::string_view text);                    // of spaces and tabs

// Lines end with CRLF or a bare LF; one that starts with a space or a tab continues the line
// before it. A line without a colon is kept with an empty name.
HeaderSection split_headers(std::string_view datagram);
// The same into `section`, whose room is reused: for a loop that splits every datagram.
void split_headers(std::string_view datagram, HeaderSection &section);

// The header's full name when it is one of the single headers a request carries at most once
// (From, To, Call-ID, CSeq, Content-Length, Content-Type, Max-Forwards; compact forms
// included), else null.
const char *single_header_name(std::string_view name);

// Via, From, To, Call-ID and CSeq, compact forms included: what an answer copies.
bool answer_header(std::string_view name);

// A request that a full intake may shed before osip parses it: not a response, not an ACK or
// a CANCEL (which end what the layer already holds), without credentials (which the intake
// serves first).
bool sheddable_request(const HeaderSection &datagram);

}  // namespace sipua
