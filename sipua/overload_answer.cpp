#include "sipua/overload_answer.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <vector>

namespace sipua {
namespace {

// Senders turned away together come back spread over this many seconds from the shortest.
constexpr int shortest_retry_s = 4;
constexpr int retry_spread_s = 8;
constexpr int default_sip_port = 5060;

// Copied into the answer as it stands: a folded or broken line is not.
bool plain(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool named(std::string_view name, const char *full, const char *compact) {
    return equal_ignoring_case(name, full) || equal_ignoring_case(name, compact);
}

// The value of the one header of that name; none when it is missing or given twice.
std::optional<std::string_view> single_value(const HeaderSection &request, const char *full,
                                             const char *compact) {
    std::optional<std::string_view> found;
    for (const HeaderLine &header : request.headers) {
        if (named(header.name, full, compact)) {
            if (found || !plain(header.value)) {
                return std::nullopt;
            }
            found = header.value;
        }
    }
    return found;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(trimmed(text.substr(at, end == std::string_view::npos ? end : end - at)));
        if (end == std::string_view::npos) {
            return parts;
        }
        at = end + 1;
    }
}

std::string_view parameter_name(std::string_view parameter) {
    return trimmed(parameter.substr(0, parameter.find('=')));
}

struct TopVia {
    std::string text;  // the value as the answer carries it
    int port = 0;      // where the answer goes
};

// The top Via as a received request's is made to carry its real source (intake.cpp): what the
// sender wrote as "received" goes, "rport" gets the source port, "received" the source address
// when the sent-by host is another text.
std::optional<TopVia> top_via(std::string_view value, std::string_view source, int source_port) {
    if (value.find(',') != std::string_view::npos || value.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::vector<std::string_view> parameters = split(value, ';');
    const std::string_view head = parameters.front();
    const size_t space = head.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view protocol = trimmed(head.substr(0, space));
    const std::string_view sent_by = trimmed(head.substr(space));
    if (protocol.size() < 4 || !equal_ignoring_case(protocol.substr(protocol.size() - 4), "/UDP") ||
        sent_by.empty() || sent_by.front() == '[') {
        return std::nullopt;
    }
    const size_t colon = sent_by.find(':');
    const std::string_view host = sent_by.substr(0, colon);
    int via_port = default_sip_port;
    if (colon != std::string_view::npos) {
        const std::string_view digits = sent_by.substr(colon + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), via_port);
        if (error != std::errc() || end != digits.data() + digits.size() || via_port < 1 ||
            via_port > 65535) {
            return std::nullopt;
        }
    }
    in_addr address{};
    if (host.empty() || inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) {
        return std::nullopt;  // a name: the answer would need a lookup to be compared
    }
    TopVia via;
    via.port = via_port;
    via.text = head;
    for (size_t n = 1; n < parameters.size(); ++n) {
        const std::string_view name = parameter_name(parameters[n]);
        if (equal_ignoring_case(name, "received")) {
            continue;
        }
        via.text += ';';
        if (equal_ignoring_case(name, "rport")) {
            via.text += "rport=" + std::to_string(source_port);
            via.port = source_port;
        } else {
            via.text += parameters[n];
        }
    }
    if (host != source) {
        via.text += ";received=";
        via.text += source;
    }
    return via;
}

// Whether a From or To value has a tag: a header parameter, past the URI when it is in angle
// brackets.
std::optional<bool> has_tag(std::string_view value) {
    std::string_view parameters = value;
    if (value.find('<') != std::string_view::npos) {
        const size_t closing = value.rfind('>');
        if (closing == std::string_view::npos) {
            return std::nullopt;
        }
        parameters = value.substr(closing + 1);
    }
    const size_t first = parameters.find(';');
    if (first == std::string_view::npos) {
        return false;
    }
    for (const std::string_view parameter : split(parameters.substr(first + 1), ';')) {
        if (equal_ignoring_case(parameter_name(parameter), "tag")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<OverloadAnswer> overload_answer(const HeaderSection &request, std::string_view source,
                                              int source_port, std::string_view user_agent,
                                              uint64_t salt) {
    const std::optional<std::string_view> from = single_value(request, "From", "f");
    const std::optional<std::string_view> to = single_value(request, "To", "t");
    const std::optional<std::string_view> call_id = single_value(request, "Call-ID", "i");
    const std::optional<std::string_view> cseq = single_value(request, "CSeq", nullptr);
    if (!from || !to || !call_id || !cseq || from->empty() || to->empty() || call_id->empty() ||
        cseq->empty()) {
        return std::nullopt;
    }
    const std::optional<bool> tagged = has_tag(*to);
    if (!tagged) {
        return std::nullopt;
    }
    std::string vias;
    std::optional<TopVia> top;
    std::string_view top_value;
    for (const HeaderLine &header : request.headers) {
        if (!named(header.name, "Via", "v")) {
            continue;
        }
        if (!plain(header.value)) {
            return std::nullopt;
        }
        if (!top) {
            top_value = header.value;
            top = top_via(header.value, source, source_port);
            if (!top) {
                return std::nullopt;
            }
            vias += "Via: " + top->text + "\r\n";
        } else {
            vias += "Via: " + std::string(header.value) + "\r\n";
        }
    }
    if (!top) {
        return std::nullopt;
    }
    // The same for every retransmission of the request, as a transaction's answer would be.
    const std::hash<std::string_view> hash_of;
    const uint64_t hash = hash_of(top_value) ^ (hash_of(*call_id) * 31) ^ (hash_of(*from) * 131) ^
                          (hash_of(*cseq) * 257) ^ salt;
    OverloadAnswer answer;
    answer.port = top->port;
    std::string &text = answer.text;
    text = "SIP/2.0 503 Service Unavailable\r\n" + vias;
    text += "From: ";
    text += *from;
    text += "\r\nTo: ";
    text += *to;
    if (!*tagged) {
        text += ";tag=" + std::to_string(static_cast<uint32_t>(hash));
    }
    text += "\r\nCall-ID: ";
    text += *call_id;
    text += "\r\nCSeq: ";
    text += *cseq;
    text += "\r\nRetry-After: " + std::to_string(shortest_retry_s + (hash >> 32) % retry_spread_s);
    if (!user_agent.empty()) {
        text += "\r\nUser-Agent: ";
        text += user_agent;
    }
    text += "\r\nContent-Length: 0\r\n\r\n";
    return answer;
}

}  // namespace sipua
