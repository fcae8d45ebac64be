// Digits from sipp into vorn-host with the SIP driver: sipp plays the packaged RFC 2833
// captures into a call the host answers, and the host hears each digit once, in order; with
// the host bridging the call to a second sipp that takes digits as INFO, each digit reaches
// that one as INFO, in order.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;

const char caller_ip[] = "127.0.0.2";
const char callee_ip[] = "127.0.0.3";
const char *const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "#"};

std::string scenario(const std::string &name) {
    return std::string(VORN_SOURCE_DIR) + "/tests/integration/dtmf/" + name;
}

std::string agent(const std::string &name, const std::string &ip, int port,
                  const std::string &fields = "") {
    return "<item><enabled>true</enabled><username>" + name +
           "</username><auth-mode>trusted</auth-mode><link-mode>friend</link-mode><ip>" + ip +
           "</ip><port>" + std::to_string(port) + "</port>" + fields + "</item>";
}

// sipp at `ip`:`port` running `file` once, its media on a port of its own; every wait of it
// is bounded.
std::vector<std::string> sipp(const std::string &file, const std::string &ip, int port,
                              const std::string &log) {
    return {"sipp",
            "-sf",
            scenario(file),
            "-i",
            ip,
            "-p",
            std::to_string(port),
            "-mp",
            std::to_string(free_udp_port(ip)),
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "30s",
            "-recv_timeout",
            "10000",
            "-trace_err",
            "-error_file",
            log};
}

class SippDigits : public ::testing::Test {
  protected:
    // vorn-host answering with `action`; the caller (sipp at 127.0.0.2) and the callee (at
    // 127.0.0.3, taking digits by INFO) are trusted agents.
    void start_host(const std::string &action) {
        const std::string config = folder.file("host.xml");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                              << "</port><rtp><payloads><item><name>pcmu</name><enabled>true"
                              << "</enabled><rate>8000</rate></item></payloads></rtp></sip>"
                              << "<agents>" << agent("caller", caller_ip, caller_port)
                              << agent("callee", callee_ip, callee_port,
                                       "<dtmf-mode>info</dtmf-mode>")
                              << "</agents><registry><file>" << folder.file("registry.xml")
                              << "</file></registry><host><incoming><action>" << action
                              << "</action></incoming></host></config>\n";
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    }

    // sipp calling the host's user `user` with the captures.
    std::unique_ptr<ChildProcess> caller(const std::string &user) {
        std::vector<std::string> command =
            sipp("digits_uac.xml", caller_ip, caller_port, folder.file("caller.err"));
        command.insert(command.begin() + 1, "127.0.0.1:" + std::to_string(driver_port));
        command.insert(command.end(), {"-s", user});
        return std::make_unique<ChildProcess>(command, folder.file("caller.log"));
    }

    const sip_test::TempFolder folder{"vorn-dtmf-sipp"};
    int driver_port = free_udp_port();
    int caller_port = free_udp_port(caller_ip);
    int callee_port = free_udp_port(callee_ip);
    std::unique_ptr<HostProcess> host;
};

bool is_digit_event(const std::string &line) {
    return line.rfind("{\"event\":", 0) == 0 && line.find("\"call-dtmf\"") != std::string::npos;
}

}  // namespace

TEST_F(SippDigits, EachCapturedDigitReachesTheHostOnceInOrder) {
    start_host("echo");
    const auto call = caller("1001");
    std::vector<std::string> heard;
    for (size_t i = 0; i < std::size(digits); ++i) {
        const std::optional<std::string> line = host->wait_output(is_digit_event, 10s);
        if (!line) {
            break;
        }
        heard.push_back(*line);
    }
    const std::optional<int> status = call->wait(40s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << read_file(folder.file("caller.log"))
                          << read_file(folder.file("caller.err"));
    ASSERT_EQ(heard.size(), std::size(digits));
    const std::string call_id =
        heard[0].substr(heard[0].find("\"call-id\":\"") + 11,
                        heard[0].find("\",\"code\"") - heard[0].find("\"call-id\":\"") - 11);
    EXPECT_FALSE(call_id.empty());
    for (size_t i = 0; i < std::size(digits); ++i) {
        EXPECT_EQ(heard[i], "{\"event\":{\"call-id\":\"" + call_id + "\",\"code\":\"" + digits[i] +
                                "\",\"event\":\"call-dtmf\"}}");
    }
    EXPECT_FALSE(host->wait_output(is_digit_event, 1s)) << "one event per digit";
}

TEST_F(SippDigits, TheBridgePassesEachDigitToTheCalleeAsInfo) {
    start_host("bridge");
    ChildProcess callee(sipp("info_uas.xml", callee_ip, callee_port, folder.file("callee.err")),
                        folder.file("callee.log"));
    ASSERT_TRUE(callee.started());
    // The callee needs a moment to bind its port; the INVITE is retransmitted anyway.
    const auto call = caller("callee");
    const std::optional<int> caller_status = call->wait(40s);
    const std::optional<int> callee_status = callee.wait(20s);
    ASSERT_TRUE(caller_status.has_value());
    ASSERT_TRUE(callee_status.has_value());
    EXPECT_EQ(*caller_status, 0) << read_file(folder.file("caller.log"))
                                 << read_file(folder.file("caller.err"));
    // The callee's scenario checks each INFO's digit in turn.
    EXPECT_EQ(*callee_status, 0) << read_file(folder.file("callee.log"))
                                 << read_file(folder.file("callee.err"));
    EXPECT_FALSE(host->wait_log("Cannot pass digit", 0ms));
}
