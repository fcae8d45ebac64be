#include "sipua/overload_answer.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <optional>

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

// Calls `each` with every part of `text` between separators, trimmed, until it returns false.
template <typename Each>
bool each_part(std::string_view text, char separator, Each each) {
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        if (!each(trimmed(text.substr(at, end == std::string_view::npos ? end : end - at)))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        at = end + 1;
    }
}

std::string_view parameter_name(std::string_view parameter) {
    return trimmed(parameter.substr(0, parameter.find('=')));
}

// Appends the top Via as a received request's is made to carry its real source (intake.cpp):
// what the sender wrote as "received" goes, "rport" gets the source port, "received" the
// source address when the sent-by host is another text. Gives the port the answer goes to, 0
// when the Via is not one to copy.
int append_top_via(std::string &text, std::string_view value, std::string_view source,
                   int source_port) {
    if (value.find(',') != std::string_view::npos || value.find('"') != std::string_view::npos) {
        return 0;
    }
    const size_t first_semicolon = value.find(';');
    const std::string_view head = trimmed(value.substr(0, first_semicolon));
    const size_t space = head.find_first_of(" \t");
    if (space == std::string_view::npos) {
        return 0;
    }
    const std::string_view protocol = trimmed(head.substr(0, space));
    const std::string_view sent_by = trimmed(head.substr(space));
    if (protocol.size() < 4 || !equal_ignoring_case(protocol.substr(protocol.size() - 4), "/UDP") ||
        sent_by.empty() || sent_by.front() == '[') {
        return 0;
    }
    const size_t colon = sent_by.find(':');
    const std::string_view host = sent_by.substr(0, colon);
    int port = default_sip_port;
    if (colon != std::string_view::npos) {
        const std::string_view digits = sent_by.substr(colon + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
            port > 65535) {
            return 0;
        }
    }
    // A name would need a lookup for the answer to go anywhere.
    char host_text[INET_ADDRSTRLEN] = "";
    in_addr address{};
    if (host.empty() || host.size() >= sizeof host_text) {
        return 0;
    }
    host.copy(host_text, host.size());
    if (inet_pton(AF_INET, host_text, &address) != 1) {
        return 0;
    }
    text += "Via: ";
    text += head;
    if (first_semicolon != std::string_view::npos) {
        each_part(value.substr(first_semicolon + 1), ';', [&](std::string_view parameter) {
            const std::string_view name = parameter_name(parameter);
            if (equal_ignoring_case(name, "received")) {
                return true;
            }
            text += ';';
            if (equal_ignoring_case(name, "rport")) {
                text += "rport=";
                text += std::to_string(source_port);
                port = source_port;
            } else {
                text += parameter;
            }
            return true;
        });
    }
    if (host != source) {
        text += ";received=";
        text += source;
    }
    text += "\r\n";
    return port;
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
    // Stopped early only by a tag.
    return !each_part(parameters.substr(first + 1), ';', [](std::string_view parameter) {
        return !equal_ignoring_case(parameter_name(parameter), "tag");
    });
}

}  // namespace

bool overload_answer(const HeaderSection &request, std::string_view source, int source_port,
                     std::string_view user_agent, uint64_t salt, OverloadAnswer &answer) {
    const std::optional<std::string_view> from = single_value(request, "From", "f");
    const std::optional<std::string_view> to = single_value(request, "To", "t");
    const std::optional<std::string_view> call_id = single_value(request, "Call-ID", "i");
    const std::optional<std::string_view> cseq = single_value(request, "CSeq", nullptr);
    if (!from || !to || !call_id || !cseq || from->empty() || to->empty() || call_id->empty() ||
        cseq->empty()) {
        return false;
    }
    const std::optional<bool> tagged = has_tag(*to);
    if (!tagged) {
        return false;
    }
    std::string &text = answer.text;
    text.assign("SIP/2.0 503 Service Unavailable\r\n");
    answer.port = 0;
    std::string_view top_value;
    for (const HeaderLine &header : request.headers) {
        if (!named(header.name, "Via", "v")) {
            continue;
        }
        if (!plain(header.value)) {
            return false;
        }
        if (answer.port == 0) {
            top_value = header.value;
            answer.port = append_top_via(text, header.value, source, source_port);
            if (answer.port == 0) {
                return false;
            }
        } else {
            text += "Via: ";
            text += header.value;
            text += "\r\n";
        }
    }
    if (answer.port == 0) {
        return false;
    }
    // The same for every retransmission of the request, as a transaction's answer would be.
    const std::hash<std::string_view> hash_of;
    const uint64_t hash = hash_of(top_value) ^ (hash_of(*call_id) * 31) ^ (hash_of(*from) * 131) ^
                          (hash_of(*cseq) * 257) ^ salt;
    text += "From: ";
    text += *from;
    text += "\r\nTo: ";
    text += *to;
    if (!*tagged) {
        text += ";tag=";
        text += std::to_string(static_cast<uint32_t>(hash));
    }
    text += "\r\nCall-ID: ";
    text += *call_id;
    text += "\r\nCSeq: ";
    text += *cseq;
    text += "\r\nRetry-After: ";
    text += std::to_string(shortest_retry_s + (hash >> 32) % retry_spread_s);
    if (!user_agent.empty()) {
        text += "\r\nUser-Agent: ";
        text += user_agent;
    }
    text += "\r\nContent-Length: 0\r\n\r\n";
    return true;
}

}  // namespace sipua
