#include "tests/unit/driver/driver_config.h"

#include <regex>
#include <thread>

#include "platform/capturing_host.h"

std::string driver_config(const std::string &port, const std::string &extra,
                          const std::string &outside) {
    const std::string chosen = port.empty() ? std::to_string(free_udp_port()) : port;
    return "<config><sip><ip>127.0.0.1</ip><port>" + chosen + "</port>" + extra + "</sip>" +
           outside + "</config>";
}

bool wait_log_matching(vorn::CapturingHost &host, const std::string &pattern,
                       std::chrono::milliseconds timeout) {
    const std::regex expression(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const vorn::LogLine &line : host.logs()) {
            if (std::regex_match(line.text, expression)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
