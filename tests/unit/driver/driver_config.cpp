#include "tests/unit/driver/driver_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/wait.h"

std::string driver_config(const std::string &port, const std::string &extra,
                          const std::string &outside) {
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
                if (std::regex_match(line.text, expression)) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

void send_options(int port, const std::string &call_id) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string options =
        "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK" +
        call_id +
        "\r\n"
        "From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
        "Call-ID: " +
        call_id +
        "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
        "Content-Length: 0\r\n\r\n";
    sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}
