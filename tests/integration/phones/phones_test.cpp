// vorn-host as the small PBX of two real phones on loopback, with its dial plan and its chat
// relay: baresip and linphonec register with digest under link mode "user", call each other
// through the host's bridge with their tones heard at the far end, hold and resume from
// either side, pass DTMF across, hang up from either side and send each other chat messages;
// a baresip that crashes and comes back under a new contact user is reached at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/tone_analysis.h"
#include "tests/fixtures/wait.h"
#include "tests/integration/phones/phones.h"

namespace {

using namespace std::chrono_literals;
using phones::Account;
using phones::BaresipPhone;
using phones::LinphonePhone;
using sip_test::HostProcess;
using sip_test::json_value;

constexpr auto timeout = 15s;
// Each phone's own tone, so that what a recording holds tells whose audio it is.
constexpr double baresip_tone = 700;
constexpr double other_tone = 1300;

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

class Phones : public testing::Test {
  protected:
    Phones() {
        // baresip takes digits from SIP INFO; linphonec from telephone-events.
        std::ofstream(folder.file("host.xml"))
            << "<config><sip><ip>127.0.0.1</ip><port>" << host_port
            << "</port><realm>vorn</realm><dont-use-101>true</dont-use-101><rtp><payloads>"
            << "<item><name>PCMU</name><rate>8000</rate><enabled>true</enabled></item>"
            << "</payloads></rtp></sip><registry><file>" << folder.file("registry.xml")
            << "</file></registry><agents>" << agent("1001", "info") << agent("1002", "rfc2833")
            << "</agents><host><incoming><action>dial-plan</action></incoming><services><item>"
            << "<number>600</number><action>echo</action></item></services><chat><relay>true"
            << "</relay></chat></host></config>\n";
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--config", folder.file("host.xml")});
        EXPECT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(host_port) + "'", timeout));
    }
    ~Phones() override { host.reset(); }

    std::string host_log() {
        std::string text;
        for (const std::string &line : host->log_lines()) {
            text += line + "\n";
        }
        return text;
    }

    static std::string agent(const std::string &name, const std::string &dtmf_mode) {
        return "<item><enabled>true</enabled><username>" + name + "</username><password>" +
               password(name) +
               "</password><auth-mode>register</auth-mode><link-mode>user</link-mode>"
               "<dtmf-mode>" +
               dtmf_mode + "</dtmf-mode></item>";
    }
    static std::string password(const std::string &name) { return "test-only-" + name; }
    Account account(const std::string &name, const std::string &address, double tone) const {
        return {name, password(name), address, host_port, tone};
    }

    // The contact name of the `count`-th registration of `aor` the host reports (counted
    // from 1), whatever came between; empty when it does not come.
    std::string registration(const std::string &aor, size_t count = 1) {
        std::string name;
        sip_test::wait_until(
            [&] {
                size_t seen = 0;
                for (const std::string &line : host->output_lines()) {
                    if (line.find("\"event\":\"register\"") != std::string::npos &&
                        json_value(line, "aor") == aor && ++seen == count) {
                        name = json_value(line, "contact-name");
                        return true;
                    }
                }
                return false;
            },
            timeout, 20ms);
        return name;
    }
    // The call id of the next call event `name`.
    std::string next_call(const std::string &name) {
        const auto line = host->wait_output(
            [&](const std::string &text) {
                return text.rfind("{\"call-event\":\"" + name + "\"", 0) == 0;
            },
            timeout);
        return line ? json_value(*line, "call-id") : "";
    }
    // Whether the host has printed `line` at least `times` times.
    bool printed(const std::string &line, size_t times) {
        return sip_test::wait_until(
            [&] {
                const auto lines = host->output_lines();
                return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
            },
            timeout, 20ms);
    }

    const sip_test::TempFolder folder{"vorn-phones"};
    const int host_port = sip_test::free_udp_port();
    std::unique_ptr<HostProcess> host;
};

// Whether `samples` carry the tone `heard` clearly, and the tone `not_heard` hardly.
testing::AssertionResult carries(const std::vector<int16_t> &samples, double heard,
                                 double not_heard) {
    const double level = sip_test::tone_level(samples, 8000, heard);
    const double other = sip_test::tone_level(samples, 8000, not_heard);
    if (samples.size() >= 8000 && level > 0.05 && level > 4 * other) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << samples.size() << " samples, " << heard << " Hz at "
                                       << level << ", " << not_heard << " Hz at " << other;
}

TEST_F(Phones, BaresipAndLinphonecCallEachOtherAndChatThroughTheHost) {
    BaresipPhone baresip(folder.file("baresip"), account("1001", "127.0.0.2", baresip_tone),
                         {"1002"});
    LinphonePhone linphonec(folder.file("linphonec"), account("1002", "127.0.0.3", other_tone));
    baresip.start();
    linphonec.start();
    ASSERT_FALSE(registration("1001").empty()) << baresip.log();
    ASSERT_FALSE(registration("1002").empty()) << linphonec.log();
    const std::string port = std::to_string(host_port);

    // baresip calls linphonec: the host answers baresip's call once linphonec answers its own.
    baresip.press("/dial sip:1002@127.0.0.1:" + port + "\n");
    const std::string from_baresip = next_call("start");
    const std::string to_linphonec = next_call("start");
    ASSERT_FALSE(to_linphonec.empty()) << baresip.log();
    ASSERT_TRUE(linphonec.wait_answer("calls", "IncomingReceived", timeout)) << linphonec.log();
    linphonec.command("answer");
    ASSERT_TRUE(printed(call_event("answered", from_baresip), 1)) << linphonec.log();
    linphonec.play_and_record();
    std::this_thread::sleep_for(3s);  // audio both ways, into both recordings

    // Holding from either side holds the other leg of the bridge; resuming frees both.
    const struct {
        const char *side;
        std::function<void()> hold, resume;
        std::string held_leg, other_leg;
    } holds[] = {
        {"linphonec", [&] { linphonec.command("pause"); }, [&] { linphonec.command("resume"); },
         to_linphonec, from_baresip},
        {"baresip", [&] { baresip.press("/hold\n"); }, [&] { baresip.press("/resume\n"); },
         from_baresip, to_linphonec},
    };
    size_t resumes = 0;
    for (const auto &h : holds) {
        h.hold();
        EXPECT_TRUE(printed(call_event("remotehold", h.held_leg), 1)) << h.side;
        EXPECT_TRUE(printed(call_event("localhold", h.other_leg), 1)) << h.side;
        h.resume();
        ++resumes;
        EXPECT_TRUE(printed(call_event("resumed", h.held_leg), resumes)) << h.side;
        EXPECT_TRUE(printed(call_event("resumed", h.other_leg), resumes)) << h.side;
    }

    // Digits across: baresip's telephone-event goes on to linphonec as one, linphonec's as an
    // INFO to baresip.
    baresip.press("7");
    EXPECT_TRUE(linphonec.wait_log("Receiving tone 7 from", timeout)) << linphonec.log();
    linphonec.command("5");
    EXPECT_TRUE(baresip.wait_log("received DTMF: '5'", timeout)) << baresip.log();

    // linphonec hangs up; both legs end, and each recording holds the other phone's tone.
    linphonec.command("terminate");
    EXPECT_TRUE(printed(call_event("finished", to_linphonec), 1));
    EXPECT_TRUE(printed(call_event("finished", from_baresip), 1));
    EXPECT_TRUE(baresip.wait_log("terminated", timeout)) << baresip.log();
    std::string why;
    EXPECT_TRUE(carries(linphonec.heard(&why), baresip_tone, other_tone)) << why;
    EXPECT_TRUE(sip_test::wait_until([&] { return !baresip.heard().empty(); }, timeout));
    EXPECT_TRUE(carries(baresip.heard(&why), other_tone, baresip_tone)) << why;

    // linphonec calls baresip, and baresip hangs up.
    linphonec.command("call sip:1001@127.0.0.1:" + port);
    const std::string from_linphonec = next_call("start");
    const std::string to_baresip = next_call("start");
    ASSERT_TRUE(baresip.wait_log("Incoming call from", timeout)) << baresip.log();
    baresip.press("/accept\n");
    EXPECT_TRUE(printed(call_event("answered", from_linphonec), 1)) << linphonec.log();
    baresip.press("/hangup\n");
    EXPECT_TRUE(printed(call_event("finished", to_baresip), 1));
    EXPECT_TRUE(printed(call_event("finished", from_linphonec), 1));

    // Chat both ways, relayed by the host as the agent that sent it.
    baresip.press("/message hello-from-baresip\n");
    EXPECT_TRUE(
        linphonec.wait_log("Message received from sip:1001@127.0.0.1: hello-from-baresip", timeout))
        << linphonec.log();
    linphonec.command("chat sip:1001@127.0.0.1:" + port + " hello-from-linphonec");
    EXPECT_TRUE(baresip.wait_log("hello-from-linphonec", timeout)) << baresip.log();
    EXPECT_TRUE(host->wait_log("info: Chat message from '1002' delivered to '1001'", timeout));
    // One for nobody: linphonec has its 200, and the host says why it went no further.
    linphonec.command("chat sip:nobody@127.0.0.1:" + port + " hello-nobody");
    EXPECT_TRUE(host->wait_log(
        "warn: Chat message from '1002' for 'nobody' not delivered: unknown_destination", timeout));
}

TEST_F(Phones, APhoneThatRestartsIsReachedAtItsNewBindingAtOnce) {
    BaresipPhone restarting(folder.file("restarting"), account("1001", "127.0.0.2", baresip_tone));
    BaresipPhone other(folder.file("other"), account("1002", "127.0.0.4", other_tone), {"1001"});
    restarting.start();
    other.start();
    const std::string first = registration("1001");
    ASSERT_FALSE(registration("1002").empty()) << other.log();
    ASSERT_FALSE(first.empty()) << restarting.log();

    // Gone without unregistering; its binding stays until it expires.
    restarting.kill();
    restarting.start();
    const std::string second = registration("1001", 2);
    ASSERT_FALSE(second.empty()) << restarting.log();
    ASSERT_NE(second, first) << "baresip took the same contact user again";

    // The old binding's address is the new phone's, which knows no user of the old name: only
    // the new binding reaches it, well before a request to a dead binding would time out.
    other.press("/message after-the-restart\n");
    EXPECT_TRUE(restarting.wait_log("after-the-restart", 5s)) << restarting.log() << host_log();
    other.press("/dial sip:1001@127.0.0.1:" + std::to_string(host_port) + "\n");
    EXPECT_TRUE(restarting.wait_log("Incoming call from", 5s)) << restarting.log();
    const std::string caller = next_call("start");
    restarting.press("/accept\n");
    EXPECT_TRUE(printed(call_event("answered", caller), 1));
    other.press("/hangup\n");
    EXPECT_TRUE(printed(call_event("finished", caller), 1));
    EXPECT_EQ(host_log().find("not delivered"), std::string::npos) << host_log();
}

}  // namespace
