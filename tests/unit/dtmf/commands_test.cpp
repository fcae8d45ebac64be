// The host's DTMF command on the wire: each mode of the call's agent, its results, and the
// digits that are empty or outside the table.
#include <gtest/gtest.h>

#include "tests/unit/dtmf/dtmf_call.h"

namespace {

// Results are compared as whole maps, so an extra or missing key fails a case just as a wrong
// value does.
const vorn_map ok{{"_command", "ok"}};
const vorn_map unsupported{{"_command", "error"}, {"code", "unsupported_dtmf_mode"}};
const vorn_map no_code{{"_command", "error"}, {"code", "missing_parameter"}, {"parameter", "code"}};

const char strict[] = "<dtmf-mode>rfc2833-strict</dtmf-mode>";
const char info[] = "<dtmf-mode>info</dtmf-mode>";

struct ModeCase {
    const char *name;
    const char *agent;  // elements of the gw agent item
    const char *code;
    vorn_map result;
    const char *info_body;  // of the INFO it sends; null for none
    int event;              // of the telephone-events it sends; -1 for none
    const char *warning;    // a warning it logs; null for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ModeCase &c, std::ostream *out) {
    *out << c.name;
}

const ModeCase mode_cases[] = {
    {"LibraryByDefault", "", "5", ok, nullptr, 5, nullptr},
    {"LibraryOfAnotherCharacter", "", "x", ok, nullptr, -1, "ortp: Bad dtmf: x."},
    {"Strict", strict, "#", ok, nullptr, 11, nullptr},
    {"StrictOfAnotherCharacter", strict, "x", ok, nullptr, -1, "Bad dtmf: x"},
    {"Info", info, "5", ok, "Signal=5\nDuration=300\n", -1, nullptr},
    {"InfoWithTheAgentsDuration", "<dtmf-mode>info</dtmf-mode><dtmf-duration>160</dtmf-duration>",
     "*", ok, "Signal=*\nDuration=160\n", -1, nullptr},
    {"InfoOfAnotherCharacter", info, "x", ok, "Signal=x\nDuration=300\n", -1, nullptr},
    // Only the first character is sent.
    {"LibraryOfSeveralDigits", "", "123", ok, nullptr, 1, nullptr},
    {"StrictOfSeveralDigits", strict, "123", ok, nullptr, 1, nullptr},
    {"InfoOfSeveralDigits", info, "123", ok, "Signal=1\nDuration=300\n", -1, nullptr},
    {"LibraryWithoutCode", "", "", no_code, nullptr, -1, nullptr},
    {"StrictWithoutCode", strict, "", no_code, nullptr, -1, nullptr},
    {"InfoWithoutCode", info, "", no_code, nullptr, -1, nullptr},
    // Modes are compared exactly.
    {"ModeInCapitals", "<dtmf-mode>RFC2833</dtmf-mode>", "5", unsupported, nullptr, -1, nullptr},
    {"AnotherMode", "<dtmf-mode>inband</dtmf-mode>", "5", unsupported, nullptr, -1, nullptr},
};

class DtmfModes : public DtmfCall, public testing::WithParamInterface<ModeCase> {
  protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam() already works
    // here, where the base class needs the agent's elements.
    DtmfModes() : DtmfCall(GetParam().agent) {}
};

}  // namespace

TEST_P(DtmfModes, SendTheDigitAsTheAgentsModeSays) {
    const ModeCase &c = GetParam();
    sip_test::PeerCall call(peer, driver_port, "modes@127.0.0.3");
    const std::string id = established(call, "modes");
    // The cases "WithoutCode" pass a `code` that is present but empty; the key itself is not left
    // out.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_dtmf, {{"call-id", id}, {"code", c.code}}),
              c.result);

    // An expected INFO gets up to 5 s; where none is due, the wait lasts only `quiet`, which also
    // gives stray telephone-events time to arrive before they are looked for below.
    sip_test::Received sent = peer.wait_for_request("INFO", c.info_body ? 5s : quiet);
    if (c.info_body != nullptr) {
        ASSERT_TRUE(sent);
        EXPECT_EQ(sip_test::body(*sent.message), c.info_body);
        EXPECT_EQ(sip_test::header_text(*sent.message, "Content-Type"), "application/dtmf-relay");
        // In a request from the driver the To header names the peer, so the peer's own tag there
        // ties the INFO to the established dialog.
        EXPECT_EQ(sip_test::to_tag(*sent.message), peer.tag()) << "within the call's dialog";
        peer.respond(sent, 200);
    } else {
        EXPECT_FALSE(sent) << sent.text;
    }
    // True once the newest telephone-event packet has its end bit, so the checks that follow see
    // the digit from its start to its end. 101 is the payload type that established() offers for
    // these events.
    const auto event_end = [](const std::vector<RtpPacket> &packets) {
        const std::vector<RtpPacket> events = of_type(packets, 101);
        return !events.empty() && events.back().end();
    };
    // No event is numbered below 0, so -1 can stand for none while 0, the digit 0, still counts as
    // expected.
    if (c.event >= 0) {
        ASSERT_TRUE(far.wait(event_end, 5s));
        for (const RtpPacket &packet : of_type(far.packets(), 101)) {
            EXPECT_EQ(packet.event(), c.event);
        }
    } else {
        EXPECT_TRUE(of_type(far.packets(), 101).empty());
    }
    if (c.warning != nullptr) {
        EXPECT_TRUE(host.has_log(c.warning, "warn"));
    }
    hang_up(call, id);
}

INSTANTIATE_TEST_SUITE_P(Cases, DtmfModes, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<ModeCase> &info) {
                             // The name becomes the end of the test's name, as in
                             // Cases/DtmfModes.SendTheDigitAsTheAgentsModeSays/Strict, so each row
                             // needs a unique one made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

class DtmfCommand : public DtmfCall {
  protected:
    DtmfCommand() : DtmfCall(info) {}
};

TEST_F(DtmfCommand, AnswersForCallsWithoutAgentOrWithoutCall) {
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_dtmf, {{"call-id", "gone"}, {"code", "5"}}),
              (vorn_map{{"_command", "error"}, {"code", "unknown_call"}}));
    // A call whose agent is not configured has no mode; the lookup adds no agent.
    {
        VORN_GlobalLock lock;
        VORN_Call *call = new VORN_Call(&driver, "loose");
        call->set_property("aor", "nobody");
        // The call is entered in the driver's table by hand, without any signalling, so no BYE
        // will end it; call_destroy() at the end of the test takes it away.
        driver.calls["loose"] = call;
    }
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_dtmf, {{"call-id", "loose"}, {"code", "5"}}),
              unsupported);
    VORN_GlobalLock lock;
    // count() looks without inserting, whereas operator[] would itself add the agent whose absence
    // is being checked.
    EXPECT_EQ(driver.aor_table.count("nobody"), 0u);
    driver.call_destroy("loose");
}

TEST_F(DtmfCommand, AnInfoWaitsForTheAnswerToTheLastOne) {
    sip_test::PeerCall call(peer, driver_port, "twice@127.0.0.3");
    const std::string id = established(call, "twice");
    const auto send = [&](const char *code) {
        return run(&VORN_Driver_SIP::execute_call_dtmf, {{"call-id", id}, {"code", code}});
    };
    EXPECT_EQ(send("1"), ok);
    const sip_test::Received first = peer.wait_for_request("INFO");
    ASSERT_TRUE(first);
    // The layer takes no second INFO of ours in the dialog while the first awaits its answer:
    // the host hears that the digit did not go.
    EXPECT_EQ(send("2"), (vorn_map{{"_command", "error"}, {"code", "cannot_send"}}));
    EXPECT_TRUE(host.has_log("Cannot send DTMF INFO in call 'twice'", "warn"));
    peer.respond(first, 200);
    // The driver takes in the 200 on its own time, so "3" may still be refused at first. The
    // attempt is repeated until one succeeds and stops there, so only one "3" is accepted.
    ASSERT_TRUE(wait_until([&] { return send("3") == ok; }, 5s));
    const sip_test::Received third = peer.wait_for_request("INFO");
    ASSERT_TRUE(third);
    EXPECT_EQ(sip_test::body(*third.message), "Signal=3\nDuration=300\n");
    peer.respond(third, 200);
    // This would catch a "2" that had been queued behind the first INFO and sent late, as well as
    // a second "3".
    EXPECT_FALSE(peer.wait_for_request("INFO", quiet)) << "the refused digit never left";
    hang_up(call, id);
}
