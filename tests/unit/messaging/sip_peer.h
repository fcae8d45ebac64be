// A raw UDP SIP peer on a loopback address for wire tests: it sends SIP text, and reads and
// parses what comes back with libosip2, so that every header can be checked.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "sipua/osip_ptr.h"

class SipPeer {
  public:
    // Binds `ip` (a loopback address) at a free port.
    explicit SipPeer(const std::string &ip);
    ~SipPeer();
    SipPeer(const SipPeer &) = delete;
    SipPeer &operator=(const SipPeer &) = delete;

    const std::string &ip() const { return address_text; }
    int port() const { return bound_port; }

    // Sends a request outside dialogs to the driver at 127.0.0.1:`driver_port`, with a branch of
    // its own. `headers` are full lines (each ending in CRLF) after the common ones.
    void send_request(int driver_port, const std::string &method, const std::string &call_id,
                      const std::string &headers, const std::string &body = "");
    // The next datagram, parsed; null when nothing parsable arrives within `timeout`.
    sipua::MessagePtr receive(std::chrono::milliseconds timeout);
    // The next final response, provisional ones skipped; null at the time-out.
    sipua::MessagePtr final_response(std::chrono::milliseconds timeout);
    // Answers `request` (received last) with `status`, no body, at the address it came from.
    void respond(const osip_message_t *request, int status);

  private:
    int fd = -1;
    std::string address_text;
    int bound_port = 0;
    sockaddr_in last_source{};
    int requests_made = 0;
};
