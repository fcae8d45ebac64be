// sipp as the phone of a digest agent calling vorn-host: answered with an echo, the audio it
// plays from the packaged A-law capture comes back to it, and the call runs through the host's
// events in order; hung up right after its ACK, the call ends; refused from the console, each
// reason gives its SIP answer.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/loopback_capture.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;

const char phone_ip[] = "127.0.0.2";
const char capture[] = "/usr/share/sip-tester/g711a.pcap";
constexpr size_t rtp_header = 12;

bool installed(const std::string &path) {
    return std::ifstream(path).good();
}

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

// The call id of a call event line.

// The call events of a host so far, for one call.
std::vector<std::string> events_of(HostProcess &host, const std::string &call_id) {
    std::vector<std::string> events;
    for (const std::string &line : host.output_lines()) {
        if (line.rfind("{\"call-event\":", 0) == 0 &&
            sip_test::json_value(line, "call-id") == call_id) {
            events.push_back(line);
        }
    }
    return events;
}

class SippPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!installed("/usr/bin/sipp") || !installed(capture)) {
            GTEST_SKIP() << "sipp or its captures are not installed";
        }
        ASSERT_NE(driver_port, 0);
        ASSERT_NE(phone_port, 0);
    }

    // vorn-host whose one agent, "phone", is admitted by digest only and known by its
    // registration.
    void start_host(const std::string &action) {
        const std::string config = folder.file("host.xml");
        std::ofstream(config)
            << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
            << "</port><realm>vorn</realm><rtp><payloads><item><name>pcma"
            << "</name><enabled>true</enabled><rate>8000</rate></item>"
            << "</payloads></rtp></sip><agents><item><enabled>true</enabled>"
            << "<username>phone</username><password>" << password
            << "</password><auth-mode>digest</auth-mode><link-mode>friend</link-mode><ip>"
            << phone_ip << "</ip><port>" << phone_port << "</port></item></agents>"
            << "<registry><file>" << folder.file("registry.xml")
            << "</file></registry><host><incoming><action>" << action
            << "</action></incoming></host></config>\n";
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
        // Registered with digest from the phone's address: the driver knows its calls by that.
        ChildProcess registration(sipp(std::string(VORN_SOURCE_DIR) +
                                           "/tests/integration/registrar/register_digest_uac.xml",
                                       {"-s", "phone", "-set", "expires", "300"}),
                                  folder.file("register.log"));
        const std::optional<int> registered = registration.wait(30s);
        ASSERT_EQ(registered.value_or(-1), 0) << read_file(folder.file("register.log"));
        ASSERT_TRUE(host->wait_log("info: Registered binding 'phone' in aor 'phone'", 10s));
    }

    // sipp as the phone at its address and port, running `scenario` once with the agent's
    // credentials; every wait of it is bounded.
    std::vector<std::string> sipp(const std::string &scenario,
                                  const std::vector<std::string> &more) {
        std::vector<std::string> command = {
            "sipp",        "127.0.0.1:" + std::to_string(driver_port),
            "-sf",         scenario,
            "-i",          phone_ip,
            "-p",          std::to_string(phone_port),
            "-au",         "phone",
            "-ap",         password,
            "-m",          "1",
            "-nostdin",    "-timeout",
            "40s",         "-recv_timeout",
            "10000",       "-trace_err",
            "-error_file", folder.file("phone.err")};
        command.insert(command.end(), more.begin(), more.end());
        return command;
    }

    // sipp calling the host's user 9000 once with the scenario; its media on `media_port`.
    std::unique_ptr<ChildProcess> phone(const std::string &scenario, int media_port) {
        // sipp puts "sip:" in front of it.
        const std::string uri = "9000@127.0.0.1:" + std::to_string(driver_port);
        return std::make_unique<ChildProcess>(
            sipp(scenario, {"-s", "9000", "-auth_uri", uri, "-mi", phone_ip, "-mp",
                            std::to_string(media_port)}),
            folder.file("phone.log"));
    }

    // The scenario of this folder with each "@NAME@" of `fields` written in, as a file of the
    // test's own.
    std::string scenario(const std::string &name,
                         std::vector<std::pair<std::string, std::string>> fields) {
        std::string text =
            read_file(std::string(VORN_SOURCE_DIR) + "/tests/integration/calls/" + name);
        EXPECT_FALSE(text.empty()) << name;
        for (const auto &[field, value] : fields) {
            text = std::regex_replace(text, std::regex("@" + field + "@"), value);
        }
        return folder.write(name, text);
    }

    std::string phone_output() {
        return read_file(folder.file("phone.log")) + read_file(folder.file("phone.err"));
    }

    const sip_test::TempFolder folder{"vorn-calls-sipp"};
    const std::string password = "pw-" + std::to_string(getpid()) + "-sipp";
    const int driver_port = free_udp_port();
    const int phone_port = free_udp_port(phone_ip);
    std::unique_ptr<HostProcess> host;
};

// The payloads of the RTP packets among the datagrams.
std::vector<std::string> rtp_payloads(const std::vector<sip_test::UdpDatagram> &datagrams) {
    std::vector<std::string> payloads;
    for (const auto &datagram : datagrams) {
        if (datagram.payload.size() > rtp_header &&
            (static_cast<uint8_t>(datagram.payload[0]) >> 6) == 2) {
            payloads.push_back(datagram.payload.substr(rtp_header));
        }
    }
    return payloads;
}

}  // namespace

TEST_F(SippPhone, TheEchoAnswersAndSendsBackWhatThePhonePlays) {
    sip_test::LoopbackCapture wire({driver_port});
    start_host("echo");
    const int media_port = free_udp_port(phone_ip);
    const auto call =
        phone(std::string(VORN_SOURCE_DIR) + "/tests/integration/calls/echo_uac.xml", media_port);
    const std::optional<int> status = call->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << phone_output();

    const auto start = host->wait_output(
        [](const std::string &line) { return line.find("\"call-event\"") != std::string::npos; },
        10s);
    ASSERT_TRUE(start);
    const std::string call_id = sip_test::json_value(*start, "call-id");
    EXPECT_EQ(*start, call_event("start", call_id));
    EXPECT_TRUE(host->wait_output_line(call_event("finished", call_id), 10s));
    std::vector<std::string> events;
    for (const std::string &line : host->output_lines()) {
        if (line.find("\"call-event\"") != std::string::npos) {
            events.push_back(line);
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{call_event("start", call_id),
                                                call_event("answered", call_id),
                                                call_event("finished", call_id)}));

    if (!wire.available()) {
        GTEST_SKIP() << "no packet capture here: the audio's way back is not seen";
    }
    const auto datagrams = wire.datagrams();
    const std::vector<std::string> played = rtp_payloads(sent_from(datagrams, media_port));
    const std::vector<std::string> echoed = rtp_payloads(sent_to(datagrams, media_port));
    ASSERT_FALSE(played.empty());
    std::string sent_audio;
    for (const std::string &payload : played) {
        sent_audio += payload;
    }
    // A-law decoded and coded again is unchanged, so each echoed packet of the phone's audio
    // is a piece of what it played (the echo packs it in packets of its own size). Silence
    // (0xd5) proves nothing.
    size_t pieces = 0;
    for (const std::string &payload : echoed) {
        pieces += payload.find_first_not_of('\xd5') != std::string::npos &&
                  sent_audio.find(payload) != std::string::npos;
    }
    EXPECT_GE(pieces, 50u) << played.size() << " packets played (of the capture's 236), "
                           << echoed.size() << " came back";
}

TEST_F(SippPhone, AByeRightAfterTheAckEndsTheCall) {
    start_host("echo");
    // The BYE may reach the driver in the same turn as the ACK, or before the host's answer
    // has gone through: a few calls, each to its end.
    for (int round = 0; round < 20; ++round) {
        const auto call = phone(scenario("hung_up_uac.xml", {}), free_udp_port(phone_ip));
        const std::optional<int> status = call->wait(40s);
        ASSERT_TRUE(status.has_value()) << round;
        EXPECT_EQ(*status, 0) << round << ": " << phone_output();
        const auto start = host->wait_output(
            [](const std::string &line) {
                return line.find("{\"call-event\":\"start\"") != std::string::npos;
            },
            10s);
        ASSERT_TRUE(start) << round;
        const std::string call_id = sip_test::json_value(*start, "call-id");
        EXPECT_TRUE(host->wait_output_line(call_event("finished", call_id), 10s)) << round;
        EXPECT_EQ(
            events_of(*host, call_id),
            (std::vector<std::string>{call_event("start", call_id), call_event("answered", call_id),
                                      call_event("finished", call_id)}))
            << round;
        EXPECT_EQ(host->answer("calls"), R"({"op":"calls","result":[]})") << round;
    }
}

TEST_F(SippPhone, EachRefusalReasonGivesItsAnswer) {
    start_host("none");
    const struct {
        const char *reason;
        int status;
        bool retry_after;  // with "Retry-After: 10"
    } cases[] = {
        {"service", 503, true},
        {"circuit-busy", 503, true},
        {"forbidden", 403, false},
        {"unavailable", 480, false},
        {"busy", 486, false},
        {"credit", 402, false},
        {"decline", 603, false},
        {"not-exists", 404, false},
        {"bad-gateway", 502, false},
        {"not-acceptable", 606, false},
        // Reasons are compared exactly; one the table lacks is a server error.
        {"Busy", 500, false},
        {"", 500, false},
    };
    const std::string retry_check =
        "<action><ereg regexp=\"Retry-After: 10\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"retry\"/></action>";
    const std::string no_retry_check =
        "<action><ereg regexp=\"Retry-After\" search_in=\"msg\" check_it_inverse=\"true\" "
        "assign_to=\"retry\"/></action>";
    const std::string pattern =
        read_file(std::string(VORN_SOURCE_DIR) + "/tests/integration/calls/refused_uac.xml");
    ASSERT_FALSE(pattern.empty());
    for (const auto &c : cases) {
        const std::string scenario = folder.write(
            "refused.xml",
            std::regex_replace(
                std::regex_replace(pattern, std::regex("@STATUS@"), std::to_string(c.status)),
                std::regex("@CHECK@"), c.retry_after ? retry_check : no_retry_check));
        const auto call = phone(scenario, free_udp_port(phone_ip));
        const auto start = host->wait_output(
            [](const std::string &line) {
                return line.find("{\"call-event\":\"start\"") != std::string::npos;
            },
            20s);
        ASSERT_TRUE(start) << c.reason << phone_output();
        const std::string call_id = sip_test::json_value(*start, "call-id");
        EXPECT_EQ(host->answer("refuse call-id=" + call_id + " reason=\"" + c.reason + "\""),
                  R"({"op":"refuse","result":{"_command":"ok"}})")
            << c.reason;
        EXPECT_TRUE(host->wait_output_line(call_event("failed", call_id), 10s)) << c.reason;
        const std::optional<int> status = call->wait(30s);
        ASSERT_TRUE(status.has_value()) << c.reason;
        EXPECT_EQ(*status, 0) << c.reason << ": " << phone_output();
        EXPECT_EQ(host->answer("calls"), R"({"op":"calls","result":[]})") << c.reason;
    }
}
