// Calls from the peer: from INVITE to BYE with audio both ways, early media, the offers that
// carry no usable audio, the agent's call limit, and a second INVITE under a live Call-ID.
#include "tests/unit/calls/call_fixture.h"
#include "tests/unit/media/tone.h"

namespace {

// Plays both sides of the driver under test: `peer` sends it SIP messages, run() gives it the
// host's commands, and far_end or a local listener counts the RTP it sends. On the host side a
// call goes by the part of its Call-ID before the @. It is answered, refused or ended, and the
// host's events are compared as one ordered list. Each test closes with expect_released(), given
// the audio ports read from the driver's own SDP.
constexpr size_t one_second = 8000;

// An empty string fails, so a property without a value does not pass for an id; a sign fails too,
// as in "-1".
bool is_number(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

class IncomingCalls : public CallTest {};

TEST_F(IncomingCalls, CarryAudioBothWaysFromInviteToBye) {
    sip_test::PeerCall call(peer, driver_port, "in-audio@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-audio", peer_sdp(far_end.port(), "0 101")));
    EXPECT_EQ(status_of("in-audio"), "start");
    EXPECT_EQ(property("in-audio", "dir"), "in");
    for (const char *key : {"tid", "did", "cid"}) {
        EXPECT_TRUE(is_number(property("in-audio", key))) << key;
    }
    EXPECT_EQ(property("in-audio", "from"), "alice@127.0.0.3:5060");
    EXPECT_EQ(property("in-audio", "to"), "bob");
    EXPECT_EQ(property("in-audio", "aor"), "gw");
    EXPECT_TRUE(sdp_stored("in-audio")) << "the offer is kept";
    // The lambda returns true whenever it runs, so false can only be the fallback that rtp_value
    // gives when the call has no RTP object.
    EXPECT_FALSE(rtp_value(
        "in-audio", [](VORN_Driver_SIP_RTP &) { return true; }, false))
        << "no media before the host answers";

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_ringing, "in-audio")["_command"], "ok");
    EXPECT_TRUE(peer.wait_for_response(180));
    EXPECT_TRUE(wait_event("in-audio", "ringing"));
    EXPECT_EQ(status_of("in-audio"), "ringing");

    // 600 Hz goes out to the peer and 1000 Hz comes in below; two different tones tell real
    // two-way audio from one side's tone echoed back.
    play_tone_and_record("in-audio", 600);
    const sip_test::Received ok = answer_and_ack(call, "in-audio");
    ASSERT_TRUE(ok);
    const std::string answer = sip_test::body(*ok.message);
    EXPECT_NE(answer.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(" RTP/AVP 0 101\r\n"), std::string::npos) << answer;
    EXPECT_EQ(status_of("in-audio"), "inprogress");
    far_end.send_tone(audio_port(answer), 1000);

    // Half a second to settle, then a second of what each side heard.
    const std::vector<int16_t> heard_by_host = [&] {
        // Polls for at most 500 x 10 ms = 5 s, until 3 * 8000 / 2 = 12000 samples are recorded,
        // 1.5 s at the 8 kHz of payload type 0. Running out of time fails nothing here; the
        // frequency check below judges what there is.
        for (int i = 0; i < 500 && recording("in-audio").size() < 3 * one_second / 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const std::vector<int16_t> all = recording("in-audio");
        // Takes the last 8000 samples: of 12000, those from index 4000 on, which drops the
        // settling part. With fewer than 8000 the min keeps the start iterator inside the vector
        // and the whole recording is returned.
        return std::vector<int16_t>(all.end() - std::min(all.size(), one_second), all.end());
    }();
    EXPECT_EQ(dominant_frequency(heard_by_host), 1000);
    EXPECT_EQ(dominant_frequency(far_end.wait_received(one_second / 2, one_second)), 600);

    peer.send(call.request("BYE"));
    EXPECT_TRUE(peer.wait_for_response(200));
    EXPECT_TRUE(wait_event("in-audio", "finished"));
    EXPECT_EQ(events_of("in-audio"),
              (std::vector<std::string>{"start", "ringing", "answered", "finished"}));
    expect_released({audio_port(answer)});
}

TEST_F(IncomingCalls, EarlyMediaFlowsBeforeTheAnswerOnTheSameRtpObject) {
    sip_test::PeerCall call(peer, driver_port, "in-early@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-early", peer_sdp(far_end.port())));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_progress, "in-early")["_command"], "ok");
    const sip_test::Received progress = peer.wait_for_response(183);
    ASSERT_TRUE(progress);
    EXPECT_NE(audio_port(sip_test::body(*progress.message)), -1);
    EXPECT_GT(far_end.count_arriving(300ms), 5u) << "early media";
    // The address serves as the object's identity and is only compared, never followed, outside
    // the lambda. An equal address after the answer means the early media's RTP object was kept.
    // The cast gives the null fallback the type of the lambda's result.
    VORN_Driver_SIP_RTP *early = rtp_value(
        "in-early", [](VORN_Driver_SIP_RTP &rtp) { return &rtp; },
        static_cast<VORN_Driver_SIP_RTP *>(nullptr));
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(events_of("in-early"), std::vector<std::string>{"start"}) << "progress raises none";

    const sip_test::Received ok = answer_and_ack(call, "in-early");
    EXPECT_EQ(rtp_value(
                  "in-early", [](VORN_Driver_SIP_RTP &rtp) { return &rtp; },
                  static_cast<VORN_Driver_SIP_RTP *>(nullptr)),
              early);
    EXPECT_GT(far_end.count_arriving(300ms), 5u);
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "in-early")["_command"], "ok");
    sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    peer.respond(bye, 200);
    EXPECT_EQ(events_of("in-early"), (std::vector<std::string>{"start", "answered", "finished"}));
    expect_released(
        {audio_port(sip_test::body(*progress.message)), audio_port(sip_test::body(*ok.message))});
}

namespace {

// An offer from the peer that gives the call no audio to send, and what becomes of the call.
struct UnusableOffer {
    const char *name;
    std::string (*sdp)(int port);  // the INVITE's body for an RTP listener on `port`
    const char *answer_result;     // "_command" and, for an error, "code"
    bool answer_has_sdp;           // the 200 carries an SDP answer (else an empty body)
    const char *log;               // a line the driver logs on the way (a regular expression)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// otherwise a row is printed as raw bytes.
void PrintTo(const UnusableOffer &offer, std::ostream *out) {
    *out << offer.name;
}

std::string no_sdp(int) {
    return "";
}

std::string video_only(int port) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video " +
           std::to_string(port) + " RTP/AVP 96\r\n";
}

// Payload type 18 is G.729, the one codec offered; the address and port are good, so only the
// codec stands in the way.
std::string unknown_codec(int port) {
    return peer_sdp(port, "18", "", "127.0.0.1");
}

// The connection address of the old way of holding a call: the packets of a driver that
// sent to it anyway would reach the listener on 127.0.0.1.
std::string connection_0_0_0_0(int port) {
    return peer_sdp(port, "0", "", "0.0.0.0");
}

// The codec and address are usable and the listener's port is ignored: port 0 alone leaves the
// driver nowhere to send.
std::string port_zero(int) {
    return peer_sdp(0, "0", "", "127.0.0.1");
}

class UnusableOffers : public CallTest, public testing::WithParamInterface<UnusableOffer> {};

TEST_P(UnusableOffers, AreAnsweredAsTheyComeAndSendNoAudio) {
    const UnusableOffer &row = GetParam();
    // Declared outside the block so that it outlives the listener and the peer's call, which are
    // gone when the release is checked.
    std::vector<int> ports;
    {
        RtpPeer listener("127.0.0.1");
        sip_test::PeerCall call(peer, driver_port, "in-odd@127.0.0.3");
        ASSERT_TRUE(incoming(call, "in-odd", row.sdp(listener.port())));
        vorn_map answered = run(&VORN_Driver_SIP::execute_call_answer, "in-odd");
        // Joins the two fields into one value to compare: "error" with "cannot_get_sdp" gives
        // "errorcannot_get_sdp", while a success has no code and gives plain "ok".
        const std::string result = answered["_command"] + answered["code"];
        EXPECT_EQ(result, row.answer_result);
        if (answered["_command"] == "error") {
            EXPECT_FALSE(peer.wait_for_response(200, quiet)) << "nothing is sent";
            // A failed answer command leaves the INVITE unanswered and the call still there, so
            // the host has to refuse it; the reason "decline" becomes a 603.
            EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_failed,
                          {{"call-id", "in-odd"}, {"reason", "decline"}})["_command"],
                      "ok");
            EXPECT_TRUE(peer.wait_for_response(603));
            peer.send(call.failure_ack());
            EXPECT_EQ(events_of("in-odd"), (std::vector<std::string>{"start", "failed"}));
        } else {
            const sip_test::Received ok = peer.wait_for_response(200);
            ASSERT_TRUE(ok);
            const std::string body = sip_test::body(*ok.message);
            EXPECT_EQ(audio_port(body) != -1, row.answer_has_sdp) << body;
            if (row.answer_has_sdp) {
                ports.push_back(audio_port(body));
            }
            // learn() comes before ack() and the BYE, because the To tag that puts them inside the
            // dialog arrives with this 200.
            call.learn(ok);
            peer.send(call.ack());
            EXPECT_TRUE(wait_event("in-odd", "answered"));
            EXPECT_EQ(listener.count_arriving(400ms), 0u);
            EXPECT_EQ(far_end.count_arriving(100ms), 0u);
            peer.send(call.request("BYE"));
            EXPECT_TRUE(wait_event("in-odd", "finished"));
        }
        if (row.log[0] != '\0') {
            EXPECT_TRUE(logged(row.log)) << row.log;
        }
    }
    expect_released(ports);
}

// The generator at the end makes each row's name the last part of a test name, such as
// Calls/UnusableOffers.AreAnsweredAsTheyComeAndSendNoAudio/WithPortZero, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, UnusableOffers,
    testing::Values(
        UnusableOffer{"WithoutSdp", no_sdp, "errorcannot_get_sdp", false, ""},
        UnusableOffer{"WithoutAudio", video_only, "ok", false, "Cannot get media from SDP"},
        UnusableOffer{"WithoutCommonCodec", unknown_codec, "ok", false,
                      "Cannot find any suitable codec"},
        UnusableOffer{"HeldTheOldWay", connection_0_0_0_0, "ok", true,
                      "No RTP towards 0\\.0\\.0\\.0:\\d+ for call 'in-odd': audio stays stopped"},
        UnusableOffer{"WithPortZero", port_zero, "ok", true,
                      "No RTP towards 127\\.0\\.0\\.1:0 for call 'in-odd': audio stays stopped"}),
    [](const auto &info) { return info.param.name; });

}  // namespace

class LimitedAgent : public CallTest {
  protected:
    // The XML fragment is handed to the base fixture, and with a limit of 1 a single live call
    // fills the agent.
    LimitedAgent() : CallTest("<max-calls>1</max-calls>") {}
};

TEST_F(LimitedAgent, RefusesACallBeyondItsLimitInBothDirections) {
    sip_test::PeerCall first(peer, driver_port, "in-first@127.0.0.3");
    ASSERT_TRUE(incoming(first, "in-first", peer_sdp(far_end.port())));

    sip_test::PeerCall second(peer, driver_port, "in-second@127.0.0.3");
    peer.send(second.invite(peer_sdp(far_end.port())));
    EXPECT_TRUE(peer.wait_for_response(606));
    EXPECT_FALSE(call_alive("in-second"));
    EXPECT_TRUE(host.has_log("Cannot accept call 'in-second' because the aor is full", "warn"));
    peer.send(second.failure_ack());

    // A full agent is no error for this query, which succeeds with available "false"; only the
    // attempt to start a call fails, with aor_is_full.
    vorn_map can_call = run(&VORN_Driver_SIP::execute_can_call, {{"to", "bob@127.0.0.3"}});
    EXPECT_EQ(can_call, (vorn_map{{"_command", "ok"}, {"available", "false"}, {"aor", "gw"}}));
    vorn_map start =
        run(&VORN_Driver_SIP::execute_call_start, {{"from", "alice"}, {"to", "bob@127.0.0.3"}});
    EXPECT_EQ(start, (vorn_map{{"_command", "error"}, {"code", "aor_is_full"}}));
    EXPECT_FALSE(peer.wait_for_request("INVITE", quiet));

    // Hanging up an incoming call that was never answered refuses it with 603 and raises
    // "cancelled", not "finished"; it also frees the one place, as the next query shows.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "in-first")["_command"], "ok");
    EXPECT_TRUE(peer.wait_for_response(603));
    peer.send(first.failure_ack());
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_can_call, {{"to", "bob@127.0.0.3"}})["available"],
              "true");
    EXPECT_EQ(events_of("in-first"), (std::vector<std::string>{"start", "cancelled"}));
    expect_released({});
}

TEST_F(IncomingCalls, ASecondInviteUnderALiveCallIdNeitherMakesNorEndsACall) {
    sip_test::PeerCall call(peer, driver_port, "in-twice@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-twice", peer_sdp(far_end.port())));
    const sip_test::Received ok = answer_and_ack(call, "in-twice");

    // Another phone at the same address, under the same Call-ID: a SIP call of its own.
    sip_test::SipPeer other("127.0.0.3");
    other.target(driver_port);
    sip_test::PeerCall stray(other, driver_port, "in-twice@127.0.0.3");
    other.send(stray.invite(peer_sdp(far_end.port())));
    // A CANCEL may only follow a provisional response, so the stray INVITE has to draw its 101
    // first.
    EXPECT_TRUE(other.wait_for_response(101));
    other.send(stray.cancel());
    EXPECT_TRUE(other.wait_for_response(487));
    other.send(stray.failure_ack());
    // This log line proves the driver has handled the stray call's end; checked any earlier, the
    // live call could look unharmed only because nothing had happened yet.
    EXPECT_TRUE(host.wait_log("Received close of another SIP call under call id 'in-twice'", 5s));

    EXPECT_TRUE(call_alive("in-twice"));
    EXPECT_EQ(status_of("in-twice"), "inprogress");
    EXPECT_GT(far_end.count_arriving(300ms), 5u) << "the live call's audio goes on";
    peer.send(call.request("BYE"));
    EXPECT_TRUE(wait_event("in-twice", "finished"));
    EXPECT_EQ(events_of("in-twice"), (std::vector<std::string>{"start", "answered", "finished"}));
    expect_released({audio_port(sip_test::body(*ok.message))});
}
