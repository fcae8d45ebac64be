// Driver configurations for tests: loopback addresses only, and a free SIP port.
#pragma once

#include <chrono>
#include <string>

#include "tests/fixtures/ports.h"

using sip_test::free_udp_port;

namespace vorn {
class CapturingHost;
}

// A configuration with "sip.ip" 127.0.0.1, "sip.port" `port` (a free one when empty), and
// `extra` (XML elements) inside the sip element.
std::string driver_config(const std::string &port, const std::string &extra = "",
                          const std::string &outside = "");

// Waits until a log line's text matches `pattern` (a whole-text regular expression).
bool wait_log_matching(vorn::CapturingHost &host, const std::string &pattern,
                       std::chrono::milliseconds timeout);

// Sends an OPTIONS request from 127.0.0.1 to the driver's port on 127.0.0.1.
void send_options(int port, const std::string &call_id);
