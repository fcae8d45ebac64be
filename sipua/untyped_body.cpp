// A body without Content-Type. RFC 3261 (20.15) asks for the header beside any body, and osip
// drops a body that has none; phones send DTMF in INFO that way all the same, to be read as
// text/plain, so the layer keeps such a body on the message.
#include <cstdlib>
#include <cstring>

#include "sipua/checks.h"
#include "sipua/header_lines.h"

namespace sipua {

void keep_untyped_body(osip_message_t &message, const char *text, size_t length) {
    if (message.content_type != nullptr || osip_list_size(&message.bodies) > 0) {
        return;
    }
    const HeaderSection section = split_headers(std::string_view(text, length));
    if (section.body_start == std::string_view::npos || section.body_start >= length) {
        return;
    }
    size_t size = length - section.body_start;
    for (const HeaderLine &header : section.headers) {
        const char *single = single_header_name(header.name);
        // check_message has made sure that it is a number the datagram holds.
        if (single != nullptr && strcmp(single, "Content-Length") == 0) {
            size = std::min<size_t>(size, strtoul(std::string(header.value).c_str(), nullptr, 10));
        }
    }
    if (size > 0) {
        osip_message_set_body(&message, text + section.body_start, size);
    }
}

}  // namespace sipua
