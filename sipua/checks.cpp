// Checks on received messages, made before anything else reads them.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sipua/checks.h"

namespace sipua {
namespace {

bool is_decimal(const char *text, size_t max_digits) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    const size_t length = strlen(text);
    if (length > max_digits) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

bool valid_port(const char *text) {
    if (text == nullptr) {
        return true;
    }
    return is_decimal(text, 5) && atoi(text) >= 1 && atoi(text) <= 65535;
}

// The headers every answer copies, and the top Via it is routed by.
bool answerable(const osip_message_t &message) {
    const osip_via_t *via = static_cast<const osip_via_t *>(osip_list_get(&message.vias, 0));
    if (via == nullptr || !has_text(via->host) || !has_text(via->protocol) ||
        !valid_port(via->port)) {
        return false;
    }
    if (message.from == nullptr || message.from->url == nullptr || message.to == nullptr ||
        message.to->url == nullptr) {
        return false;
    }
    if (message.call_id == nullptr || !has_text(message.call_id->number)) {
        return false;
    }
    // CSeq numbers are below 2^31 (RFC 3261 section 8.1.1.5).
    return message.cseq != nullptr && is_decimal(message.cseq->number, 10) &&
           atoll(message.cseq->number) <= 0x7fffffffLL && has_text(message.cseq->method);
}

// The body the datagram carries is at least as long as its Content-Length says.
bool body_complete(const osip_message_t &message, const char *text, size_t length) {
    if (message.content_length == nullptr) {
        return true;
    }
    const char *declared = message.content_length->value;
    if (!is_decimal(declared, 9)) {
        return false;
    }
    const std::string_view datagram(text, length);
    size_t body_start = datagram.find("\r\n\r\n");
    if (body_start != std::string_view::npos) {
        body_start += 4;
    } else if ((body_start = datagram.find("\n\n")) != std::string_view::npos) {
        body_start += 2;
    } else {
        return false;
    }
    return static_cast<size_t>(atol(declared)) <= length - body_start;
}

// Occurrences of a Content-Type header name (any letter case, spaces before the colon).
int content_type_names(std::string_view text) {
    int found = 0;
    for (size_t at = 0; (at = text.find(':', at)) != std::string_view::npos; ++at) {
        size_t name_end = at;
        while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) {
            --name_end;
        }
        if (name_end >= 12 && strncasecmp(text.data() + name_end - 12, "Content-Type", 12) == 0) {
            ++found;
        }
    }
    return found;
}

// A From or To tag parameter without a value, which osip's dialog matching reads unchecked.
bool has_valueless_tag(const osip_from_t &header) {
    osip_generic_param_t *tag = nullptr;
    return osip_from_get_tag(const_cast<osip_from_t *>(&header), &tag) == 0 && tag != nullptr &&
           !has_text(tag->gvalue);
}

}  // namespace

bool body_part_repeats_content_type(const char *text, size_t length) {
    // osip takes a part's headers from a boundary, wherever in a line and wherever in the
    // datagram it finds one, to the next empty line. Any "--" is taken for a boundary here.
    const std::string_view datagram(text, length);
    bool in_part_headers = false;
    int content_types = 0;
    for (size_t at = 0; at < datagram.size();) {
        const size_t end = std::min(datagram.find('\n', at), datagram.size());
        const std::string_view line = datagram.substr(at, end - at);
        at = end + 1;
        if (line == "" || line == "\r") {
            in_part_headers = false;
            content_types = 0;
            continue;
        }
        const size_t dashes = in_part_headers ? 0 : line.find("--");
        if (dashes == std::string_view::npos) {
            continue;
        }
        in_part_headers = true;
        content_types += content_type_names(line.substr(dashes));
        if (content_types > 1) {
            return true;
        }
    }
    return false;
}

Verdict check_message(const osip_message_t &message, const char *text, size_t length) {
    if (!answerable(message)) {
        return Verdict::Drop;
    }
    const bool version_known =
        message.sip_version != nullptr && strcmp(message.sip_version, "SIP/2.0") == 0;
    const bool tags_valid = !has_valueless_tag(*message.from) && !has_valueless_tag(*message.to);
    if (MSG_IS_RESPONSE(&message)) {
        // A 2xx to an INVITE confirms the dialog its To tag names: without one it confirms none.
        const bool untagged_2xx = MSG_IS_STATUS_2XX(&message) &&
                                  strcmp(message.cseq->method, "INVITE") == 0 &&
                                  tag_of(message.to) == nullptr;
        const bool valid = version_known && tags_valid && message.status_code >= 100 &&
                           message.status_code <= 699 && strcmp(message.cseq->method, "ACK") != 0 &&
                           !untagged_2xx && body_complete(message, text, length);
        return valid ? Verdict::Accept : Verdict::Drop;
    }
    if (!has_text(message.sip_method) || message.req_uri == nullptr ||
        !has_text(message.req_uri->scheme)) {
        return Verdict::Drop;
    }
    const bool valid = version_known && tags_valid &&
                       strcmp(message.cseq->method, message.sip_method) == 0 &&
                       body_complete(message, text, length);
    return valid ? Verdict::Accept : Verdict::Refuse;
}

bool same_call(const osip_message_t &a, const osip_message_t &b) {
    return osip_call_id_match(a.call_id, b.call_id) == 0 &&
           osip_from_tag_match(a.from, b.from) == 0;
}

const char *parameter_value(const osip_list_t *parameters, const char *name) {
    osip_generic_param_t *found = nullptr;
    if (osip_generic_param_get_byname(const_cast<osip_list_t *>(parameters),
                                      const_cast<char *>(name), &found) != 0 ||
        found == nullptr) {
        return nullptr;
    }
    return found->gvalue;
}

const char *tag_of(const osip_from_t *header) {
    osip_generic_param_t *tag = nullptr;
    if (header == nullptr || osip_from_get_tag(const_cast<osip_from_t *>(header), &tag) != 0 ||
        tag == nullptr) {
        return nullptr;
    }
    return tag->gvalue;
}

}  // namespace sipua
