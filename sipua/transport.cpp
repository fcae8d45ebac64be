// The UDP socket: binding, reading datagrams, and sending messages where section 18 of
// RFC 3261 says responses and requests go.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sipua/checks.h"
#include "sipua/header_lines.h"
#include "sipua/overload_answer.h"
#include "sipua/stack.h"
#include "sipua/trace.h"

namespace sipua {
namespace {

// Some 3,000 requests of a flood as the kernel counts their room.
const int receive_buffer_bytes = 4 << 20;
const int default_sip_port = 5060;

int port_number(const char *text) {
    const int port = text == nullptr ? 0 : atoi(text);
    return port > 0 && port <= 65535 ? port : 0;
}

const osip_generic_param_t *find_parameter(const osip_list_t *parameters, const char *name) {
    osip_generic_param_t *found = nullptr;
    if (osip_generic_param_get_byname(const_cast<osip_list_t *>(parameters),
                                      const_cast<char *>(name), &found) != 0) {
        return nullptr;
    }
    return found;
}

bool resolve(const std::string &host, int port, sockaddr_in *address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *address = *reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    address->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

}  // namespace

int Stack::Impl::open_socket(const char *address, int port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && address[0] != '\0' &&
        inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        return BAD_PARAMETER;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // Floods and their retransmissions come in bursts: the kernel's default room (some
    // 200 datagrams) would lose most of one before the thread reads it. The kernel caps what
    // it grants at its own maximum; less is no fault.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    socklen_t length = sizeof local;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        close(fd);
        return -1;
    }
    socket_fd = fd;
    bound_port = ntohs(local.sin_port);
    return OK;
}

void Stack::Impl::receive_datagrams(std::vector<Datagram> &received) {
    // Sized once, on the first turn, and kept: the room for a datagram and the NUL osip's
    // parser reads up to.
    std::vector<char> &buffer = receive_buffer;
    buffer.resize(max_datagram + 1);
    // The caller keeps `received` from turn to turn: a turn's room is a large block, and taking
    // one makes malloc first merge every small block freed since.
    received.reserve(datagrams_per_turn);
    for (size_t read = 0; received.size() < datagrams_per_turn && read < reads_per_turn; ++read) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        // MSG_TRUNC gives the datagram's real length: a truncated one is never parsed.
        const ssize_t length = recvfrom(socket_fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                        reinterpret_cast<sockaddr *>(&source), &source_length);
        if (length < 0) {
            break;
        }
        if (length == 0 || static_cast<size_t>(length) > max_datagram) {
            continue;
        }
        buffer[length] = '\0';
        // Under more than the intake serves in time, the heaviest source's new requests are
        // turned away before osip parses them, the dearest part of handling them.
        if (shed_source && source.sin_addr.s_addr == *shed_source) {
            split_headers(std::string_view(buffer.data(), static_cast<size_t>(length)),
                          shed_section);
            if (sheddable_request(shed_section)) {
                turn_away(shed_section, source);
                if (shed_ready == datagrams_per_turn) {
                    send_turned_away();
                }
                continue;
            }
        }
        received.push_back(parse_datagram(buffer.data(), static_cast<size_t>(length), source));
    }
    send_turned_away();
}

void Stack::Impl::turn_away(const HeaderSection &request, const sockaddr_in &source) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
    if (shed_ready == shed_answers.size()) {
        shed_answers.emplace_back();
        shed_destinations.emplace_back();
    }
    OverloadAnswer &answer = shed_answers[shed_ready];
    if (!overload_answer(request, address, ntohs(source.sin_port), shed_user_agent, shed_salt,
                         answer)) {
        ++shed_dropped;
        return;
    }
    sockaddr_in &destination = shed_destinations[shed_ready];
    destination = source;
    destination.sin_port = htons(static_cast<uint16_t>(answer.port));
    ++shed_ready;
    ++shed_answered;
}

void Stack::Impl::send_turned_away() {
    std::vector<mmsghdr> &messages = shed_messages;
    std::vector<iovec> &texts = shed_texts;
    messages.resize(std::max(messages.size(), shed_ready));
    texts.resize(std::max(texts.size(), shed_ready));
    for (size_t n = 0; n < shed_ready; ++n) {
        texts[n] = {shed_answers[n].text.data(), shed_answers[n].text.size()};
        messages[n].msg_hdr.msg_name = &shed_destinations[n];
        messages[n].msg_hdr.msg_namelen = sizeof shed_destinations[n];
        messages[n].msg_hdr.msg_iov = &texts[n];
        messages[n].msg_hdr.msg_iovlen = 1;
    }
    // What the socket's room does not take now is not tried again: a turned-away sender that
    // gets nothing retransmits, as it would have had its request been dropped.
    for (size_t sent = 0; sent < shed_ready;) {
        const int count = sendmmsg(socket_fd, messages.data() + sent,
                                   static_cast<unsigned>(shed_ready - sent), 0);
        // One that fails is passed over; the others are still sent.
        const size_t done = count > 0 ? static_cast<size_t>(count) : 1;
        for (size_t n = sent; count > 0 && n < sent + done; ++n) {
            char address[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &shed_destinations[n].sin_addr, address, sizeof address);
            trace_message("sent to", address, shed_answers[n].port, shed_answers[n].text.data(),
                          shed_answers[n].text.size());
        }
        sent += done;
    }
    shed_ready = 0;
}

int Stack::Impl::send_message(osip_message_t *message, const std::string &host, int port) {
    char *text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != 0) {
        return -1;
    }
    OsipString owned(text);
    return send_text(std::string_view(text, length), host, port);
}

int Stack::Impl::send_text(std::string_view text, const std::string &host, int port) {
    if (discard_sends) {
        return OK;
    }
    sockaddr_in destination{};
    if (socket_fd < 0 || !resolve(host, port, &destination)) {
        return -1;
    }
    trace_message("sent to", host.c_str(), port, text.data(), text.size());
    const ssize_t sent =
        sendto(socket_fd, text.data(), text.size(), 0,
               reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    return sent == static_cast<ssize_t>(text.size()) ? OK : -1;
}

bool Stack::Impl::response_destination(const osip_message_t &response, std::string *host,
                                       int *port) {
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&response.vias, 0));
    if (via == nullptr || via->host == nullptr) {
        return false;
    }
    // Every request received has its real source on its top Via by now (intake.cpp): the
    // address as "received" when the Via host is another text, the port as "rport" when the
    // sender asked for it. A "maddr" would let a sender point our answers at a third party.
    const char *received = parameter_value(&via->via_params, "received");
    *host = received != nullptr ? received : via->host;
    // So the host is an address: no name is ever looked up for an answer.
    in_addr address{};
    if (inet_pton(AF_INET, host->c_str(), &address) != 1) {
        return false;
    }
    *port = port_number(parameter_value(&via->via_params, "rport"));
    if (*port == 0) {
        *port = port_number(via->port);
    }
    if (*port == 0) {
        *port = default_sip_port;
    }
    return true;
}

int Stack::Impl::send_response(osip_message_t *response) {
    std::string host;
    int port = 0;
    if (!response_destination(*response, &host, &port)) {
        return -1;
    }
    return send_message(response, host, port);
}

bool Stack::Impl::request_destination(const osip_message_t &request, std::string *host, int *port) {
    // A loose route takes the request; a strict one (without lr) is not followed.
    osip_route_t *route = static_cast<osip_route_t *>(osip_list_get(&request.routes, 0));
    osip_uri_t *target = request.req_uri;
    if (route != nullptr && route->url != nullptr &&
        find_parameter(&route->url->url_params, "lr") != nullptr) {
        target = route->url;
    }
    if (target == nullptr || target->host == nullptr) {
        return false;
    }
    const char *maddr = parameter_value(&target->url_params, "maddr");
    *host = maddr != nullptr ? maddr : target->host;
    *port = port_number(target->port);
    if (*port == 0) {
        *port = default_sip_port;
    }
    return true;
}

int Stack::Impl::on_osip_send(osip_transaction_t *transaction, osip_message_t *message, char *host,
                              int port, int socket) {
    (void)socket;
    Impl *impl = owner(transaction);
    if (MSG_IS_RESPONSE(message)) {
        return impl->send_response(message);
    }
    return impl->send_message(message, host == nullptr ? "" : host,
                              port > 0 ? port : default_sip_port);
}

}  // namespace sipua
