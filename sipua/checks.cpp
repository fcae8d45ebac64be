// Checks on received messages, made before anything else reads them.
#include "sipua/checks.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "sipua/header_lines.h"

namespace sipua {
namespace {

const size_t max_header_name = 40;

bool is_decimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool contains(const std::vector<const char *> &names, const char *name) {
    for (const char *known : names) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

bool valid_port(const char *text) {
    if (text == nullptr) {
        return true;
    }
    return strlen(text) <= 5 && is_decimal(text) && atoi(text) >= 1 && atoi(text) <= 65535;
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
    return message.cseq != nullptr && has_text(message.cseq->number) &&
           has_text(message.cseq->method);
}

// "Contact header" for a header name fit to be quoted in a reason phrase, else "a header":
// the phrase goes back on the wire.
std::string header_phrase(std::string_view name) {
    const bool token = !name.empty() && name.size() <= max_header_name &&
                       name.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789-.!%*_+`'~") == std::string_view::npos;
    return token ? std::string(name) + " header" : "a header";
}

// What only the datagram's text shows: a single header given twice, a NUL byte in a header,
// no empty line after the headers.
std::optional<std::string> header_problem(const HeaderSection &section) {
    std::vector<const char *> seen;
    for (const HeaderLine &header : section.headers) {
        if (header.text.find('\0') != std::string_view::npos) {
            return "NUL byte in " + header_phrase(header.name);
        }
        const char *single = single_header_name(header.name);
        if (single == nullptr) {
            continue;
        }
        if (contains(seen, single)) {
            return std::string("Duplicate ") + single + " header";
        }
        seen.push_back(single);
    }
    if (section.body_start == std::string_view::npos) {
        return "Missing empty line after the headers";
    }
    return std::nullopt;
}

// The body the datagram carries is at least as long as its Content-Length says.
std::optional<std::string> body_problem(const HeaderSection &section, size_t length) {
    for (const HeaderLine &header : section.headers) {
        const char *single = single_header_name(header.name);
        if (single == nullptr || strcmp(single, "Content-Length") != 0) {
            continue;
        }
        if (!is_decimal(header.value)) {
            return "Bad Content-Length";
        }
        // More digits than that is more than any datagram holds.
        const bool fits =
            section.body_start != std::string_view::npos && header.value.size() <= 9 &&
            strtoul(std::string(header.value).c_str(), nullptr, 10) <= length - section.body_start;
        if (!fits) {
            return "Body shorter than Content-Length";
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Verdict refused(int status, std::string reason) {
    return Verdict{Verdict::Refuse, status, std::move(reason)};
}

Verdict dropped() {
    return Verdict{Verdict::Drop, 0, ""};
}

Verdict check_response(const osip_message_t &message, const HeaderSection &section, size_t length) {
    // A 2xx to an INVITE confirms the dialog its To tag names: without one it confirms none.
    const bool untagged_2xx = MSG_IS_STATUS_2XX(&message) &&
                              strcmp(message.cseq->method, "INVITE") == 0 &&
                              tag_of(message.to) == nullptr;
    const bool valid = strcmp(message.sip_version, "SIP/2.0") == 0 && message.status_code >= 100 &&
                       message.status_code <= 699 && strcmp(message.cseq->method, "ACK") != 0 &&
                       !untagged_2xx && !body_problem(section, length);
    return valid ? Verdict{} : dropped();
}

Verdict check_request(const osip_message_t &message, const HeaderSection &section, size_t length) {
    if (!has_text(message.sip_method) || message.req_uri == nullptr ||
        !has_text(message.req_uri->scheme)) {
        return dropped();
    }
    if (strcmp(message.sip_version, "SIP/2.0") != 0) {
        return refused(505, "Version Not Supported");
    }
    if (std::optional<std::string> problem = header_problem(section)) {
        return refused(400, *problem);
    }
    // CSeq numbers are below 2^31 (RFC 3261 section 8.1.1.5).
    const char *number = message.cseq->number;
    if (!is_decimal(number) || strlen(number) > 10 || atoll(number) > 0x7fffffffLL) {
        return refused(400, "Bad CSeq number");
    }
    if (strcmp(message.cseq->method, message.sip_method) != 0) {
        return refused(400, "CSeq method does not match the request");
    }
    if (std::optional<std::string> problem = body_problem(section, length)) {
        return refused(400, *problem);
    }
    return Verdict{};
}

// The first header, of those an answer does not copy, that osip cannot take.
std::string unreadable_header(const HeaderSection &section) {
    osip_message_t *made = nullptr;
    if (osip_message_init(&made) != 0) {
        return "Malformed request";
    }
    const MessagePtr scratch(made);
    for (const HeaderLine &header : section.headers) {
        if (answer_header(header.name)) {
            continue;
        }
        std::string name(header.name);
        std::string value(header.value);
        if (name.empty() ||
            osip_message_set_multiple_header(scratch.get(), name.data(), value.data()) != 0) {
            return "Malformed " + header_phrase(header.name);
        }
    }
    return "Malformed request";
}

// Occurrences of "Content-Type" in any letter case. osip takes a part's header for one when its
// name only begins so ("content-type" and anything up to the colon), so every occurrence counts.
int content_type_names(std::string_view text) {
    static constexpr std::string_view name = "content-type";
    int found = 0;
    for (size_t at = 0; at + name.size() <= text.size(); ++at) {
        if (strncasecmp(text.data() + at, name.data(), name.size()) == 0) {
            ++found;
            at += name.size() - 1;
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
    if (!answerable(message) || message.sip_version == nullptr) {
        return dropped();
    }
    if (has_valueless_tag(*message.from) || has_valueless_tag(*message.to)) {
        return MSG_IS_RESPONSE(&message) ? dropped() : refused(400, "Tag without value");
    }
    const HeaderSection section = split_headers(std::string_view(text, length));
    return MSG_IS_RESPONSE(&message) ? check_response(message, section, length)
                                     : check_request(message, section, length);
}

Verdict check_unparsed(const char *text, size_t length, MessagePtr *answerable_part) {
    const HeaderSection section = split_headers(std::string_view(text, length));
    std::string core(section.start_line);
    core += "\r\n";
    std::vector<const char *> taken;
    for (const HeaderLine &header : section.headers) {
        if (!answer_header(header.name)) {
            continue;
        }
        // An answer cannot copy a header with a NUL byte in it.
        if (header.text.find('\0') != std::string_view::npos) {
            return dropped();
        }
        // The first of each single header; every Via.
        const char *single = single_header_name(header.name);
        if (single != nullptr && contains(taken, single)) {
            continue;
        }
        if (single != nullptr) {
            taken.push_back(single);
        }
        core.append(header.text);
        core += "\r\n";
    }
    core += "\r\n";

    osip_message_t *made = nullptr;
    if (osip_message_init(&made) != 0) {
        return dropped();
    }
    MessagePtr message(made);
    if (osip_message_parse(made, core.data(), core.size()) != 0 || !MSG_IS_REQUEST(made)) {
        return dropped();
    }
    Verdict verdict = check_message(*made, text, length);
    if (verdict.kind == Verdict::Drop) {
        return dropped();
    }
    if (verdict.kind == Verdict::Accept) {
        verdict = refused(400, unreadable_header(section));
    }
    *answerable_part = std::move(message);
    return verdict;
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
