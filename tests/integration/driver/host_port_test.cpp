// vorn-host opens the configured SIP port, and a reload opens it once another program lets go.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::free_udp_port;
using sip_test::HostProcess;

// The registry file is placed in the same temporary folder as the configuration, so each test's
// host starts with paths of its own.
std::string write_config(const sip_test::TempFolder &folder, int port) {
    return folder.write("host.xml", "<config><sip><ip>127.0.0.1</ip><port>" + std::to_string(port) +
                                        "</port></sip><registry><file>" +
                                        folder.file("registry.xml") +
                                        "</file></registry></config>\n");
}

// Sends an OPTIONS to the port and returns the first line of the answer, empty without one.
std::string options_status_line(int port) {
    sip_test::SipPeer peer;
    peer.target(port);
    peer.send("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: " + peer.via() +
              "\r\nFrom: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
              "Call-ID: portcheck@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
              "Content-Length: 0\r\n\r\n");
    // Takes whichever message comes first within 5 seconds; a text without a line break is
    // returned whole, because substr then gets npos as its length.
    const sip_test::Received answer = peer.wait_for_any(5s);
    return answer ? answer.text.substr(0, answer.text.find("\r\n")) : "";
}

}  // namespace

TEST(HostPort, ListensOnTheConfiguredPort) {
    const int port = free_udp_port();
    // Declared before the host, so the folder is destroyed after it.
    const sip_test::TempFolder folder;
    HostProcess host({"--config", write_config(folder, port)});
    // The request goes out over UDP and is sent once, so the port has to be open before it.
    ASSERT_TRUE(
        host.wait_log("info: SIP server started on port '" + std::to_string(port) + "'", 10s));
    // Passes on any status code, as only the start of the line is compared; an empty answer gives
    // npos and fails.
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

    const sip_test::TempFolder folder;
    HostProcess host({"--config", write_config(folder, port)});
    const std::string port_text = "'" + std::to_string(port) + "'";
    // The port must stay taken until the host has reported its failure; released sooner, it could
    // be opened at startup and the reload would prove nothing.
    ASSERT_TRUE(
        host.wait_log("error: Could not initialize SIP transport layer on port " + port_text, 10s));
    close(blocker);

    host.command("execute_reload");
    // The answer shows only that the command was accepted, so the log line and a real request
    // check the port afterwards.
    EXPECT_TRUE(host.wait_output(
        [](const std::string &line) {
            return line == R"({"op":"execute_reload","result":{"_command":"ok"}})";
        },
        10s));
    EXPECT_TRUE(host.wait_log("info: SIP server started on port " + port_text, 10s));
    EXPECT_EQ(options_status_line(port).rfind("SIP/2.0 ", 0), 0u);
}
