/*
 * Exchanges SIP with the driver over a single UDP socket. Outgoing requests and answers are put
 * together as plain text, while incoming datagrams are parsed with libosip2 and handed out as
 * owned messages. Each datagram read overwrites `last_source`, and respond sends there, so a
 * request has to be answered before anything else is received. final_response is a loop over
 * receive under one common deadline.
 */
#include "tests/unit/messaging/sip_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// From and To headers alike (a To header is an osip_from_t).
std::string name_addr_text(const osip_from_t *header) {
    char *text = nullptr;
    if (header == nullptr || osip_from_to_str(header, &text) != 0) {
        return {};
    }
    sipua::OsipString owned(text);
    // The returned string is copied from the buffer before `owned` goes out of scope.
    return text;
}

}  // namespace

SipPeer::SipPeer(const std::string &ip) : address_text(ip) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // The port is still zero here, so the system picks a free one, and getsockname reads it back
    // below.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    bound_port = ntohs(address.sin_port);
}

SipPeer::~SipPeer() {
    close(fd);
}

sipua::MessagePtr SipPeer::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<char> buffer(65536);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The time left is worked out anew on each pass, so junk does not extend the wait: after
        // an unparsable datagram at 200 ms of 500, poll gets about 300. The test for zero or less
        // comes first because poll takes a negative time-out as waiting forever.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return nullptr;
        }
        // Set again on each pass, because recvfrom overwrites it.
        socklen_t length = sizeof last_source;
        const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr *>(&last_source), &length);
        if (n <= 0) {
            continue;
        }
        parser_init();
        osip_message_t *message = nullptr;
        osip_message_init(&message);
        // Owned before parsing, so that a message that fails to parse is released as well when the
        // loop goes round.
        sipua::MessagePtr owned(message);
        if (osip_message_parse(message, buffer.data(), static_cast<size_t>(n)) == 0) {
            return owned;
        }
    }
}

sipua::MessagePtr SipPeer::final_response(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, `left` is zero or negative and receive returns null at
        // once, which ends this loop too.
        sipua::MessagePtr message = receive(left);
        if (message == nullptr || (MSG_IS_RESPONSE(message) && message->status_code >= 200)) {
            return message;
        }
    }
}

void SipPeer::respond(const osip_message_t *request, int status) {
    std::string text = "SIP/2.0 " + std::to_string(status) + " Answer\r\n";
    // SIP requires an answer to repeat the request's Via headers in their order, since they lead
    // it back to the sender's transaction.
    for (int position = 0; position < osip_list_size(&request->vias); ++position) {
        auto *via = static_cast<osip_via_t *>(osip_list_get(&request->vias, position));
        char *rendered = nullptr;
        if (osip_via_to_str(via, &rendered) == 0) {
            sipua::OsipString owned(rendered);
            text += "Via: " + std::string(rendered) + "\r\n";
        }
    }
    text += "From: " + name_addr_text(request->from) + "\r\n";
    // The tag is always appended, so this suits requests outside dialogs, whose To has none yet.
    // It is built from the port and thus stays the same for all answers of one peer.
    text +=
        "To: " + name_addr_text(request->to) + ";tag=peer" + std::to_string(bound_port) + "\r\n";
    // `host` is null for a Call-ID without "@", and the "@" is then left out too.
    text += "Call-ID: " + std::string(request->call_id->number) +
            (request->call_id->host != nullptr ? "@" + std::string(request->call_id->host) : "") +
            "\r\n";
    text += "CSeq: " + std::string(request->cseq->number) + " " + request->cseq->method + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&last_source),
           sizeof last_source);
}

void SipPeer::send_request(int driver_port, const std::string &method, const std::string &call_id,
                           const std::string &headers, const std::string &body) {
    const std::string self = address_text + ":" + std::to_string(bound_port);
    // The counter makes each branch new ("z9hG4bKpeer1", then "z9hG4bKpeer2"), so that a second
    // request is not taken for a retransmission of the first. CSeq can stay at 1.
    const std::string text = method + " sip:alice@127.0.0.1:" + std::to_string(driver_port) +
                             " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + self + ";branch=z9hG4bKpeer" +
                             std::to_string(++requests_made) + "\r\n" + "Call-ID: " + call_id +
                             "\r\n" + "CSeq: 1 " + method + "\r\n" + "Max-Forwards: 70\r\n" +
                             headers + "Content-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(driver_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}
