// Splitting a datagram's header section into lines, and the header names the checks know.
#include "sipua/header_lines.h"

#include <strings.h>

#include <cstring>

namespace sipua {

// Comparing the sizes first keeps a mere beginning such as "Vi" from matching "Via", and bounds
// the read, as `text` need not end in a NUL. A null `name` matches nothing, which find_name relies
// on for headers without a compact form.
bool equal_ignoring_case(std::string_view text, const char *name) {
    return name != nullptr && text.size() == strlen(name) &&
           strncasecmp(text.data(), name, text.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    // Text of blanks only must leave here, since substr throws when given npos as its start.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

namespace {

struct Name {
    const char *full;
    const char *compact;  // RFC 3261 7.3.3, or null
};

// check_request refuses a second one of these, while check_unparsed keeps the first. Via is absent
// because a message may carry several.
const Name single_headers[] = {
    {"From", "f"},           {"To", "t"},           {"Call-ID", "i"},          {"CSeq", nullptr},
    {"Content-Length", "l"}, {"Content-Type", "c"}, {"Max-Forwards", nullptr},
};

const Name answer_headers[] = {
    {"Via", "v"}, {"From", "f"}, {"To", "t"}, {"Call-ID", "i"}, {"CSeq", nullptr},
};

template <size_t N>
const char *find_name(const Name (&names)[N], std::string_view name) {
    for (const Name &known : names) {
        if (equal_ignoring_case(name, known.full) || equal_ignoring_case(name, known.compact)) {
            // The full name is returned for the compact form too, so "i" and "call-id" both give
            // the same "Call-ID" pointer.
            return known.full;
        }
    }
    return nullptr;
}

// The line starting at `at`, without its end of line; `next` is set past that end (the
// datagram's size for a last line without one).
std::string_view line_at(std::string_view datagram, size_t at, size_t *next) {
    const size_t end = datagram.find('\n', at);
    if (end == std::string_view::npos) {
        *next = datagram.size();
        // Without a newline nothing is stripped, so a final '\r' stays in the line.
        return datagram.substr(at);
    }
    *next = end + 1;
    // When the line is empty, `end - 1` lies before its start, and before the datagram itself if
    // `at` is 0; hence the test of `end > at` first.
    const size_t length = end > at && datagram[end - 1] == '\r' ? end - 1 - at : end - at;
    return datagram.substr(at, length);
}

}  // namespace

HeaderSection split_headers(std::string_view datagram) {
    HeaderSection section;
    split_headers(datagram, section);
    return section;
}

void split_headers(std::string_view datagram, HeaderSection &section) {
    section.headers.clear();
    // Stays npos when no empty line is found, which the checks report as an error.
    section.body_start = std::string_view::npos;
    size_t next = 0;
    section.start_line = line_at(datagram, 0, &next);
    while (next < datagram.size()) {
        const size_t start = next;
        std::string_view line = line_at(datagram, start, &next);
        if (line.empty()) {
            // May equal the datagram's size, which means an empty body.
            section.body_start = next;
            break;
        }
        // Continuation lines belong to this header.
        while (next < datagram.size() && (datagram[next] == ' ' || datagram[next] == '\t')) {
            size_t after = 0;
            const std::string_view continued = line_at(datagram, next, &after);
            // Widens the line to one unbroken slice, inner line ends included. For "To: a\r\n b"
            // starting at 20, the continuation starts at 27 and is 2 long, so the slice has 27 + 2
            // - 20 = 9 characters.
            line = datagram.substr(start, static_cast<size_t>(continued.data() - datagram.data()) +
                                              continued.size() - start);
            next = after;
        }
        HeaderLine header;
        header.text = line;
        const size_t colon = line.find(':');
        // A line without a colon is still added, with an empty name, so that unreadable_header can
        // report it. Only the first colon splits, so a value such as "sip:host:5060" stays whole.
        if (colon != std::string_view::npos) {
            header.name = trimmed(line.substr(0, colon));
            header.value = trimmed(line.substr(colon + 1));
        }
        section.headers.push_back(header);
    }
}

// Callers may compare results by address, as `contains` in the checks does: equal headers give the
// same table entry.
const char *single_header_name(std::string_view name) {
    return find_name(single_headers, name);
}

bool answer_header(std::string_view name) {
    return find_name(answer_headers, name) != nullptr;
}

bool sheddable_request(const HeaderSection &section) {
    // Without a space, find gives npos and the whole line is taken as the method. A response's
    // line begins with "SIP/2.0", which rules it out below.
    const std::string_view method = section.start_line.substr(0, section.start_line.find(' '));
    if (method.empty() || method == "SIP/2.0" || method == "ACK" || method == "CANCEL") {
        return false;
    }
    // The presence of credentials is enough; their value is not looked at.
    for (const HeaderLine &header : section.headers) {
        if (equal_ignoring_case(header.name, "Authorization") ||
            equal_ignoring_case(header.name, "Proxy-Authorization")) {
            return false;
        }
    }
    return true;
}

}  // namespace sipua
