/*
 * Helpers that feed a driver under test: driver_config() builds its XML, send_options() sends it
 * one request from a short-lived peer without waiting for a reply, and wait_log_matching() then
 * polls the captured log for the effect.
 */
#include "tests/unit/driver/driver_config.h"

#include <regex>

#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/wait.h"

std::string driver_config(const std::string &port, const std::string &extra,
                          const std::string &outside) {
    // An empty port means a free one picked here, so an empty port element cannot be made this
    // way.
    const std::string chosen = port.empty() ? std::to_string(free_udp_port()) : port;
    return "<config><sip><ip>127.0.0.1</ip><port>" + chosen + "</port>" + extra + "</sip>" +
           outside + "</config>";
}

bool wait_log_matching(vorn::CapturingHost &host, const std::string &pattern,
                       std::chrono::milliseconds timeout) {
    const std::regex expression(pattern);
    return sip_test::wait_until(
        [&] {
            for (const vorn::LogLine &line : host.logs()) {
                // regex_match() compares the whole line, so a pattern for only its beginning must
                // end in ".*".
                if (std::regex_match(line.text, expression)) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

void send_options(int port, const std::string &call_id) {
    sip_test::SipPeer peer;
    peer.target(port);
    peer.send(
        "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: " + peer.via() +
        "\r\nFrom: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\nCall-ID: " + call_id +
        "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n");
}
