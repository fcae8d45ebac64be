// Digits between two vorn-host processes with the SIP driver, on loopback: host A calls host
// B, which answers with an echo; digits typed at A's console reach B as "call-dtmf", in each
// mode A's agent for B can take, with G.711 and with Opus.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::free_udp_port;
using sip_test::HostProcess;

struct HostsCase {
    const char *name;
    const char *mode;     // of host A's agent for host B
    const char *payload;  // both hosts load only it
    const char *rate;
    const char *codec;  // the key of the codec A's stream picks
};

void PrintTo(const HostsCase &c, std::ostream *out) {
    *out << c.name;
}

const HostsCase hosts_cases[] = {
    {"LibraryWithPcmu", "rfc2833", "pcmu", "8000", "PCMU/8000"},
    {"StrictWithPcmu", "rfc2833-strict", "pcmu", "8000", "PCMU/8000"},
    {"InfoWithPcmu", "info", "pcmu", "8000", "PCMU/8000"},
    {"LibraryWithOpus", "rfc2833", "opus", "48000", "OPUS/48000"},
    {"StrictWithOpus", "rfc2833-strict", "opus", "48000", "OPUS/48000"},
};

class HostsDigits : public testing::TestWithParam<HostsCase> {
  protected:
    // A host on `port` whose one agent, `peer`, is the other host at 127.0.0.1:`peer_port`.
    std::unique_ptr<HostProcess> start_host(const std::string &name, int port,
                                            const std::string &peer, int peer_port,
                                            const std::string &mode, const std::string &action) {
        const HostsCase &c = GetParam();
        const std::string config = folder.file(name + ".xml");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << port
                              << "</port><rtp><payloads><item><name>" << c.payload
                              << "</name><enabled>true</enabled><rate>" << c.rate
                              << "</rate></item></payloads></rtp></sip><agents><item><enabled>"
                              << "true</enabled><username>" << peer << "</username><auth-mode>"
                              << "trusted</auth-mode><link-mode>friend</link-mode><ip>127.0.0.1"
                              << "</ip><port>" << peer_port << "</port><dtmf-mode>" << mode
                              << "</dtmf-mode></item></agents><registry><file>"
                              << folder.file(name + "-registry.xml")
                              << "</file></registry><host><incoming><action>" << action
                              << "</action></incoming></host></config>\n";
        auto host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        EXPECT_TRUE(
            host->wait_log("info: SIP server started on port '" + std::to_string(port) + "'", 10s));
        return host;
    }

    const sip_test::TempFolder folder{"vorn-dtmf-hosts"};
    const int port_a = free_udp_port();
    const int port_b = free_udp_port();
};

bool is_digit_event(const std::string &line) {
    return line.rfind("{\"event\":", 0) == 0 && line.find("\"call-dtmf\"") != std::string::npos;
}

}  // namespace

TEST_P(HostsDigits, EachDigitTypedAtOneHostReachesTheOther) {
    const HostsCase &c = GetParam();
    auto b = start_host("b", port_b, "a", port_a, "rfc2833", "echo");
    auto a = start_host("a", port_a, "b", port_b, c.mode, "none");
    const std::string placed = a->answer("call from=a to=b@127.0.0.1").value_or("");
    const std::string key = "\"call-id\":\"";
    const size_t at = placed.find(key);
    ASSERT_NE(at, std::string::npos) << placed;
    const std::string call_id =
        placed.substr(at + key.size(), placed.find('"', at + key.size()) - at - key.size());
    ASSERT_TRUE(
        a->wait_output_line("{\"call-event\":\"answered\",\"call-id\":\"" + call_id + "\"}", 10s));
    // Its stream has picked the codec: the RFC 2833 senders have a stream to send into.
    ASSERT_TRUE(a->wait_log(std::string("info: Send codec = ") + c.codec, 10s));
    for (const char *digit : {"5", "#", "D"}) {
        // In INFO mode the layer takes one INFO at a time: the far end raised the last digit
        // before its 200 reached us, so a host sends the next one again once that has come.
        std::optional<std::string> sent;
        sip_test::wait_until(
            [&] {
                sent = a->answer("dtmf call-id=" + call_id + " code=" + digit);
                return sent !=
                       R"({"op":"dtmf","result":{"_command":"error","code":"cannot_send"}})";
            },
            5s);
        EXPECT_EQ(sent, R"({"op":"dtmf","result":{"_command":"ok"}})");
        // The next digit once this one arrived.
        EXPECT_EQ(b->wait_output(is_digit_event, 10s), "{\"event\":{\"call-id\":\"" + call_id +
                                                           "\",\"code\":\"" + digit +
                                                           "\",\"event\":\"call-dtmf\"}}");
    }
    EXPECT_FALSE(b->wait_output(is_digit_event, 500ms)) << "one event per digit";
    // The events ran at the clock of the stream they went with.
    EXPECT_FALSE(a->wait_log("this is not permitted", 0ms));
    EXPECT_EQ(a->answer("hangup call-id=" + call_id),
              R"({"op":"hangup","result":{"_command":"ok"}})");
    EXPECT_TRUE(
        b->wait_output_line("{\"call-event\":\"finished\",\"call-id\":\"" + call_id + "\"}", 10s));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostsDigits, testing::ValuesIn(hosts_cases),
                         [](const testing::TestParamInfo<HostsCase> &info) {
                             return std::string(info.param.name);
                         });
