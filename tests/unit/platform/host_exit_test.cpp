// vorn-host with the SIP driver and the codec plug-ins of this build, after real traffic:
// it ends cleanly, and in a sanitizer build nothing is reported at exit (leaks included).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace sip_test;

// Starts the real host as a process of its own, exchanges SIP messages with it over loopback
// addresses, then tells it to quit and judges its exit status and its output. The configuration
// decides the replies: the agent gw is trusted by address and gets 200, while alice has to prove a
// password. The payload entries make the host take up the codecs as well, so they are part of what
// is torn down at the end.
std::string payload(const char *name, const char *rate) {
    return std::string("<item><name>") + name + "</name><rate>" + rate +
           "</rate><enabled>true</enabled></item>";
}

TEST(HostExit, AfterTrafficTheHostEndsWithNothingReported) {
    BaseFolder scratch("");
    // The same number goes into the configuration, the peers and the request lines.
    const int port = free_udp_port();
    scratch.write("sip.xml",
                  "<config><sip><ip>127.0.0.1</ip><port>" + std::to_string(port) +
                      "</port><realm>vorn</realm><rtp><payloads>" + payload("PCMU", "8000") +
                      payload("PCMA", "8000") + payload("SPEEX", "16000") +
                      "</payloads></rtp></sip><registry><file>" + scratch.file("registry.xml") +
                      "</file></registry><agents>"
                      "<item><enabled>true</enabled><username>alice</username>"
                      "<password>secret</password></item>"
                      "<item><enabled>true</enabled><username>gw</username>"
                      "<auth-mode>trusted</auth-mode><ip>127.0.0.3</ip></item>"
                      "</agents></config>");
    HostProcess host({"--config", scratch.file("sip.xml")});
    ASSERT_TRUE(host.wait_log("SIP server started", 20s));

    // This address is the one configured for gw. The phone's address belongs to no agent, so its
    // REGISTER, sent without credentials, is answered with 401.
    SipPeer gateway("127.0.0.3");
    SipPeer phone("127.0.0.2");
    gateway.target(port);
    phone.target(port);
    // Writes the headers up to CSeq; `extra` must bring the rest, the empty line and the body. The
    // Call-ID is made of method and user, such as REGISTER-gw, so the exchanges do not share one.
    const auto request = [&](SipPeer &peer, const std::string &method, const std::string &user,
                             const std::string &extra) {
        return method + " sip:" + user + "@127.0.0.1:" + std::to_string(port) +
               " SIP/2.0\r\nVia: " + peer.via() + "\r\nMax-Forwards: 70\r\nFrom: <sip:" + user +
               "@127.0.0.1>;tag=t\r\nTo: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + method + "-" +
               user + "\r\nCSeq: 1 " + method + "\r\n" + extra;
    };
    // The last request carries a second Call-ID in addition to the one written above, which makes
    // it malformed and earns a 400.
    const struct {
        SipPeer *peer;
        std::string text;
        int status;
    } exchanges[] = {
        {&gateway,
         request(gateway, "REGISTER", "gw",
                 "Contact: <sip:gw@127.0.0.3>;expires=60\r\nContent-Length: 0\r\n\r\n"),
         200},
        {&gateway, request(gateway, "OPTIONS", "gw", "Content-Length: 0\r\n\r\n"), 200},
        {&gateway,
         request(gateway, "MESSAGE", "gw",
                 "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"),
         200},
        {&phone,
         request(phone, "REGISTER", "alice",
                 "Contact: <sip:alice@127.0.0.2>\r\nContent-Length: 0\r\n\r\n"),
         401},
        {&phone, request(phone, "OPTIONS", "alice", "Call-ID: again\r\nContent-Length: 0\r\n\r\n"),
         400},
    };
    for (const auto &exchange : exchanges) {
        // One exchange at a time: the next is sent after the reply has come or its time has run
        // out.
        exchange.peer->send(exchange.text);
        EXPECT_TRUE(exchange.peer->wait_for_response(exchange.status, 10s)) << exchange.text;
    }

    host.command("quit");
    const int status = host.wait_exit(30s);
    // The sanitizers write their reports to standard error as the process ends.
    const bool reported = host.wait_log("Sanitizer", 1s) || host.wait_log("runtime error", 0s);
    // The whole output is collected to go with a failed check, since the process that wrote it has
    // ended.
    std::string log;
    for (const std::string &line : host.log_lines()) {
        log += line + "\n";
    }
    EXPECT_EQ(status, 0) << log;
    EXPECT_FALSE(reported) << log;
}

}  // namespace
