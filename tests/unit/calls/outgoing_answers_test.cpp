// The answers to a call the host placed, one row each: the status and events the host sees,
// whether the call is destroyed, who ACKs, what is kept of the answer's SDP and whether audio
// runs; then the host hangs up what is left, and nothing of the call remains.
#include "tests/unit/calls/call_fixture.h"

namespace {

struct OutgoingAnswer {
    const char *name;
    int status;  // 0: no answer at all, until timer B
    bool with_sdp;
    const char *headers;              // more header lines of the answer
    const char *status_after;         // "" once the call is destroyed
    std::vector<std::string> events;  // after "start"
    bool sdp_kept;              // the answer's SDP is the call's remote SDP, its payload bound
    bool audio;                 // RTP flows to the answer's port
    const char *hang_up_event;  // when the host hangs up what is left; "" when destroyed
};

void PrintTo(const OutgoingAnswer &answer, std::ostream *out) {
    *out << answer.name;
}

class OutgoingAnswers : public CallTest, public testing::WithParamInterface<OutgoingAnswer> {};

TEST_P(OutgoingAnswers, GiveTheStatusEventsAndEndOfTheirKind) {
    const OutgoingAnswer &row = GetParam();
    sip_test::Received invite;
    const std::string call_id = place_call(&invite);
    ASSERT_TRUE(invite);
    const std::string offer = sip_test::body(*invite.message);
    EXPECT_NE(invite.text.find("Content-Type: application/sdp\r\n"), std::string::npos);
    EXPECT_EQ(audio_port(offer) % 2, 0);
    EXPECT_EQ(sip_test::header_text(*invite.message, "Subject"), "call");
    const std::string wire_call_id = sip_test::call_id(*invite.message);
    EXPECT_EQ(call_id, wire_call_id.substr(0, wire_call_id.find('@')));
    EXPECT_EQ(status_of(call_id), "start");
    EXPECT_EQ(property(call_id, "dir"), "out");
    EXPECT_EQ(property(call_id, "aor"), "gw");
    EXPECT_EQ(property(call_id, "to"), "sip:bob@127.0.0.3:" + std::to_string(peer.port()));

    // The far end prefers PCMA: a bound answer plays PCMA, where the offer put PCMU first.
    const std::string answer_sdp = peer_sdp(far_end.port(), "8 0");
    if (row.status != 0) {
        std::string headers = peer.contact_header() + row.headers;
        if (row.with_sdp) {
            headers += "Content-Type: application/sdp\r\n";
        }
        peer.respond(invite, row.status, headers, row.with_sdp ? answer_sdp : "");
    }

    const bool final_answer = row.status == 0 || row.status >= 200;
    if (row.status_after[0] == '\0') {
        EXPECT_TRUE(wait_destroyed(call_id));
    } else {
        for (const std::string &event : row.events) {
            EXPECT_TRUE(wait_event(call_id, event)) << event;
        }
        EXPECT_EQ(status_of(call_id), row.status_after);
    }
    std::vector<std::string> expected = {"start"};
    expected.insert(expected.end(), row.events.begin(), row.events.end());
    EXPECT_EQ(events_of(call_id), expected);

    if (row.status >= 200) {
        sip_test::Received ack = peer.wait_for_request("ACK");
        ASSERT_TRUE(ack);
        // A 2xx is ACKed by the driver, on a branch of its own; a failure by its transaction.
        const bool own_branch = sip_test::top_via_parameter(*ack.message, "branch") !=
                                sip_test::top_via_parameter(*invite.message, "branch");
        EXPECT_EQ(own_branch, row.status < 300);
    } else if (row.status != 0) {
        EXPECT_FALSE(peer.wait_for_request("ACK", quiet));
    }
    if (row.status == 200) {
        EXPECT_NE(property(call_id, "did"), "");
    }
    EXPECT_EQ(sdp_stored(call_id), row.sdp_kept);
    if (row.sdp_kept) {
        EXPECT_EQ(rtp_value(
                      call_id, [](VORN_Driver_SIP_RTP &rtp) { return rtp.payload; }, -2),
                  8);
    }
    if (row.audio) {
        EXPECT_GT(far_end.count_arriving(300ms), 5u);
    } else {
        EXPECT_EQ(far_end.count_arriving(300ms), 0u);
    }

    if (row.hang_up_event[0] != '\0') {
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, call_id)["_command"], "ok");
        EXPECT_TRUE(wait_event(call_id, row.hang_up_event));
        if (row.status == 200) {
            sip_test::Received bye = peer.wait_for_request("BYE");
            ASSERT_TRUE(bye);
            peer.respond(bye, 200);
        } else if (!final_answer) {
            sip_test::Received cancel = peer.wait_for_request("CANCEL");
            ASSERT_TRUE(cancel);
            peer.respond(cancel, 200);
            peer.respond(invite, 487);
            EXPECT_TRUE(peer.wait_for_request("ACK"));
        }
    }
    EXPECT_FALSE(call_alive(call_id));
    expect_released({audio_port(offer)});
}

const char *const challenge = "Proxy-Authenticate: Digest realm=\"far\", nonce=\"abc\"\r\n";

INSTANTIATE_TEST_SUITE_P(
    Calls, OutgoingAnswers,
    testing::Values(
        OutgoingAnswer{
            "Ringing", 180, false, "", "ringing", {"ringing"}, false, false, "cancelled"},
        OutgoingAnswer{"RingingWithEarlyMedia",
                       180,
                       true,
                       "",
                       "ringing",
                       {"ringing"},
                       true,
                       false,
                       "cancelled"},
        OutgoingAnswer{
            "SessionProgress", 183, true, "", "ringing", {"ringing"}, true, false, "cancelled"},
        OutgoingAnswer{
            "Answered", 200, true, "", "inprogress", {"answered"}, true, true, "finished"},
        OutgoingAnswer{"TemporarilyUnavailable", 480, false, "", "", {"refused"}, false, false, ""},
        OutgoingAnswer{"BusyHere", 486, false, "", "", {"busy"}, false, false, ""},
        OutgoingAnswer{"NotFound", 404, false, "", "", {}, false, false, ""},
        OutgoingAnswer{
            "ProxyAuthenticationRequired", 407, false, challenge, "", {}, false, false, ""},
        OutgoingAnswer{"ServiceUnavailable",
                       503,
                       false,
                       "Retry-After: 10\r\n",
                       "failed",
                       {"failed"},
                       false,
                       false,
                       "finished"},
        OutgoingAnswer{"Decline", 603, false, "", "", {"failed"}, false, false, ""},
        OutgoingAnswer{"NoAnswerAtAll", 0, false, "", "", {}, false, false, ""}),
    [](const auto &info) { return info.param.name; });

}  // namespace
