// vorn-host opens the configured SIP port, and a reload opens it once another program lets go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"

namespace {

using namespace std::chrono_literals;
using sip_test::free_udp_port;
using sip_test::HostProcess;

std::string write_config(const std::string &name, int port) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path) << "<config><sip><ip>127.0.0.1</ip><port>" << port
                        << "</port></sip><registry><file>" << testing::TempDir() << name
                        << ".registry</file></registry></config>\n";
    return path;
}

// Sends an OPTIONS to the port and returns the first line of the answer, empty without one.
std::string options_status_line(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    const int local_port = ntohs(address.sin_port);
    const std::string request =
        "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" +
        std::to_string(local_port) +
        ";branch=z9hG4bKport1\r\n"
        "From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
        "Call-ID: portcheck@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
        "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd ready{fd, POLLIN, 0};
    std::string line;
    if (poll(&ready, 1, 5000) == 1) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            line.assign(buffer, static_cast<size_t>(n));
            line = line.substr(0, line.find("\r\n"));
        }
    }
    close(fd);
    return line;
}

}  // namespace

TEST(HostPort, ListensOnTheConfiguredPort) {
    const int port = free_udp_port();
    HostProcess host({"--config", write_config("host_port_listen.xml", port)});
    ASSERT_TRUE(
        host.wait_log("info: SIP server started on port '" + std::to_string(port) + "'", 10s));
    EXPECT_EQ(options_status_line(port).rfind("SIP/2.0 ", 0), 0u);
}

TEST(HostPort, ReloadOpensThePortOnceItIsFree) {
    const int port = free_udp_port();
    // Not inherited by vorn-host, which would otherwise hold the port as well.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    HostProcess host({"--config", write_config("host_port_reload.xml", port)});
    const std::string port_text = "'" + std::to_string(port) + "'";
    ASSERT_TRUE(
        host.wait_log("error: Could not initialize SIP transport layer on port " + port_text, 10s));
    close(blocker);

    host.command("execute_reload");
    EXPECT_TRUE(host.wait_output(
        [](const std::string &line) {
            return line == R"({"op":"execute_reload","result":{"_command":"ok"}})";
        },
        10s));
    EXPECT_TRUE(host.wait_log("info: SIP server started on port " + port_text, 10s));
    EXPECT_EQ(options_status_line(port).rfind("SIP/2.0 ", 0), 0u);
}
