// Hold and resume on the wire: the host's re-INVITEs (direction attributes, new ports, no RTP
// from us while held, audio to the port the far end answers with), the far end's re-INVITEs,
// and what a hold cannot do or is refused.
#include <algorithm>
#include <thread>

#include "tests/unit/calls/call_fixture.h"

namespace {

// `request` (ending in an empty body) with `sdp` as its body.
std::string with_sdp(std::string request, const std::string &sdp) {
    // The request must contain exactly this ending: if find fails, replace throws
    // std::out_of_range.
    const std::string empty = "Content-Length: 0\r\n\r\n";
    // Header and blank line are replaced together, so one Content-Length remains and it fits the
    // body: an SDP of 120 bytes gives "Content-Length: 120".
    request.replace(request.find(empty), empty.size(),
                    "Content-Type: application/sdp\r\nContent-Length: " +
                        std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    return request;
}

const std::string sdp_type = "Content-Type: application/sdp\r\n";

}  // namespace

// Supplies the start and the end of an outgoing call; the re-INVITEs between are each test's own.
// Tests collect the ports the driver offers along the way, for expect_released at the end.
class Hold : public CallTest {
  protected:
    // An outgoing call answered by the peer with its RTP at `far_end`.
    std::string established_outgoing(sip_test::Received *invite) {
        const std::string id = place_call(invite);
        // The 200 needs a Contact, since that is where the driver sends its ACK and later requests
        // of the dialog.
        peer.respond(*invite, 200, peer.contact_header() + sdp_type, peer_sdp(far_end.port()));
        // Takes this ACK off the peer's queue, so that a later wait for a re-INVITE's ACK is not
        // met by it.
        EXPECT_TRUE(peer.wait_for_request("ACK"));
        EXPECT_TRUE(wait_event(id, "answered"));
        return id;
    }

    // Hangs up an established call and answers the BYE.
    void hang_up(const std::string &id) {
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, id)["_command"], "ok");
        const sip_test::Received bye = peer.wait_for_request("BYE");
        ASSERT_TRUE(bye);
        // An unanswered BYE would be repeated, and its transaction would keep expect_released
        // waiting.
        peer.respond(bye, 200);
    }
};

TEST_F(Hold, HoldAndResumeOfferNewPortsAndStopOurRtpWhileHeld) {
    sip_test::Received invite;
    const std::string id = established_outgoing(&invite);
    const int offered = audio_port(sip_test::body(*invite.message));
    // Shows that audio was flowing before the hold; otherwise the silence checked later would
    // prove nothing.
    EXPECT_GT(far_end.count_arriving(300ms), 5u);

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_hold, id), (vorn_map{{"_command", "ok"}}));
    // Compared at once, without polling: the audio thread must have ended before the command
    // returns, not when the far end answers.
    EXPECT_EQ(thread_count(), threads_before) << "the audio stops with the command";
    const sip_test::Received hold = wait_for_reinvite();
    ASSERT_TRUE(hold);
    const std::string hold_offer = sip_test::body(*hold.message);
    EXPECT_EQ(direction(hold_offer), "sendonly");
    // The driver's offers carry "s=call" and its answers "s=session", which tells here that this
    // SDP is an offer.
    EXPECT_NE(hold_offer.find("s=call\r\n"), std::string::npos);
    const int held_port = audio_port(hold_offer);
    EXPECT_NE(held_port, offered);
    EXPECT_EQ(sip_test::to_tag(*hold.message), peer.tag()) << "inside the dialog";
    // "recvonly" is the answer that matches a "sendonly" offer: the far end may listen but not
    // send.
    peer.respond(hold, 200, sdp_type, peer_sdp(far_end.port(), "0", "recvonly"));
    EXPECT_TRUE(peer.wait_for_request("ACK"));
    EXPECT_TRUE(wait_event(id, "localhold"));
    EXPECT_EQ(status_of(id), "localhold");
    // A short gap after the event, so that the window that must be silent starts clear of the
    // switch.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(far_end.count_arriving(500ms), 0u) << "no RTP from us while held";

    std::vector<int> ports = {offered, held_port};
    {
        RtpPeer moved;  // the far end answers the resume from another port
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_resume, id), (vorn_map{{"_command", "ok"}}));
        // Passing `hold` keeps a late repeat of that re-INVITE from being taken for the resume;
        // both have a To tag, but the CSeq differs.
        const sip_test::Received resume = wait_for_reinvite(&hold);
        ASSERT_TRUE(resume);
        const std::string resume_offer = sip_test::body(*resume.message);
        EXPECT_EQ(direction(resume_offer), "sendrecv");
        const int resumed_port = audio_port(resume_offer);
        EXPECT_NE(resumed_port, offered);
        EXPECT_NE(resumed_port, held_port);
        ports.push_back(resumed_port);
        peer.respond(resume, 200, sdp_type, peer_sdp(moved.port()));
        EXPECT_TRUE(peer.wait_for_request("ACK"));
        EXPECT_TRUE(wait_event(id, "resumed"));
        // The event is called "resumed", but the status goes back to "inprogress".
        EXPECT_EQ(status_of(id), "inprogress");
        EXPECT_GT(moved.count_arriving(300ms), 5u) << "RTP goes where the answer says";
        EXPECT_EQ(far_end.count_arriving(100ms), 0u);
        // Hung up inside the block, while `moved` still exists to receive the audio.
        hang_up(id);
    }
    // The exact list also rules out extra or repeated events, because events_of first has the host
    // deliver what is pending.
    EXPECT_EQ(events_of(id),
              (std::vector<std::string>{"start", "answered", "localhold", "resumed", "finished"}));
    expect_released(ports);
}

TEST_F(Hold, TheFarEndsReinvitesHoldResumeAndRefreshTheCall) {
    sip_test::PeerCall call(peer, driver_port, "in-held@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-held", peer_sdp(far_end.port())));
    std::vector<int> ports = {audio_port(sip_test::body(*answer_and_ack(call, "in-held").message))};
    EXPECT_GT(far_end.count_arriving(300ms), 5u);
    // The driver logs this line at each start of the audio towards the far end, so counting it
    // tells when a restart has happened.
    const std::string restart = "Starting RTP with 127.0.0.3:" + std::to_string(far_end.port());

    // Each re-INVITE is answered with 200 on a new port; the ACK restarts the audio.
    auto reinvite = [&](const std::string &sdp, const std::string &ack_sdp = "") {
        // Counted before the INVITE goes out, so that only restarts caused by this exchange are
        // awaited.
        const size_t restarts = host.count_log(restart);
        peer.send(call.invite(sdp));
        sip_test::Received ok = peer.wait_for_response(200);
        EXPECT_TRUE(ok);
        if (!ok) {
            // An explicit std::string, because all returns of the lambda must deduce the same
            // type.
            return std::string();
        }
        const std::string body = sip_test::body(*ok.message);
        // `ports` holds every port seen on this call, so a count of 0 means the answer reuses none
        // of them, not even the first.
        EXPECT_EQ(std::count(ports.begin(), ports.end(), audio_port(body)), 0) << body;
        ports.push_back(audio_port(body));
        peer.send(ack_sdp.empty() ? call.ack() : with_sdp(call.ack(), ack_sdp));
        // The audio restarts with the re-INVITE's SDP, if any, and again with the ACK.
        const size_t expected = restarts + (sdp.empty() ? 1 : 2);
        // With 1 start logged before, a re-INVITE with SDP waits for 3 and one without for 2.
        // Waiting for the last restart also keeps it out of the next exchange's count.
        EXPECT_TRUE(wait_until([&] { return host.count_log(restart) >= expected; }, 5s));
        return body;
    };

    const std::string held = reinvite(peer_sdp(far_end.port(), "0", "sendonly"));
    // The answer mirrors the offer: the far end only sends, so the driver only receives.
    EXPECT_EQ(direction(held), "recvonly");
    EXPECT_NE(held.find("s=session\r\n"), std::string::npos);
    EXPECT_TRUE(
        host.has_log("New SDP for call 'in-held' = 127.0.0.3:" + std::to_string(far_end.port())));
    EXPECT_TRUE(wait_event("in-held", "remotehold"));
    EXPECT_EQ(status_of("in-held"), "remotehold");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(far_end.count_arriving(400ms), 0u) << "a held call sends nothing";

    // The far end refreshes its hold: still held, nothing to tell the host.
    reinvite(peer_sdp(far_end.port(), "0", "sendonly"));
    // That the refresh adds no event shows in the list at the end, which has a single
    // "remotehold".
    EXPECT_EQ(status_of("in-held"), "remotehold");

    EXPECT_EQ(direction(reinvite(peer_sdp(far_end.port(), "0", "sendrecv"))), "sendrecv");
    EXPECT_TRUE(wait_event("in-held", "resumed"));
    EXPECT_GT(far_end.count_arriving(300ms), 5u);

    // Without an offer the 200 carries ours; the ACK answers it.
    const std::string offer = reinvite("", peer_sdp(far_end.port()));
    EXPECT_NE(offer.find("s=call\r\n"), std::string::npos);
    EXPECT_EQ(direction(offer), "sendrecv");
    // This is the second "answered" of the call: the ACK with the SDP answer completes a new
    // offer, and the list at the end requires both.
    EXPECT_TRUE(wait_event("in-held", "answered"));
    EXPECT_GT(far_end.count_arriving(300ms), 5u);

    peer.send(call.request("BYE"));
    EXPECT_TRUE(wait_event("in-held", "finished"));
    EXPECT_EQ(events_of("in-held"), (std::vector<std::string>{"start", "answered", "remotehold",
                                                              "resumed", "answered", "finished"}));
    expect_released(ports);
}

TEST_F(Hold, WhatCannotBeHeldIsAnsweredWithAnErrorAndLeftAsItWas) {
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_hold, "no-such-call"),
              (vorn_map{{"_command", "error"}, {"code", "unknown_call"}}));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_resume, "no-such-call"),
              (vorn_map{{"_command", "error"}, {"code", "unknown_call"}}));

    sip_test::PeerCall unanswered(peer, driver_port, "in-unanswered@127.0.0.3");
    ASSERT_TRUE(incoming(unanswered, "in-unanswered", peer_sdp(far_end.port())));
    // The call is still ringing and has no audio to hold, so the command is refused and the status
    // stays "start".
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_hold, "in-unanswered"),
              (vorn_map{{"_command", "error"}, {"code", "no_media"}}));
    EXPECT_EQ(status_of("in-unanswered"), "start");

    sip_test::Received invite;
    const std::string id = established_outgoing(&invite);
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_hold, id)["_command"], "ok");
    const sip_test::Received hold = wait_for_reinvite();
    ASSERT_TRUE(hold);
    // While the hold is unanswered no other re-INVITE can go.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_resume, id),
              (vorn_map{{"_command", "error"}, {"code", "cannot_send"}}));
    EXPECT_FALSE(wait_for_reinvite(&hold, quiet)) << "only the hold, retransmitted";
    // The refused resume must not have touched the stream: it keeps the mode of the pending hold
    // and has not become "sendrecv".
    EXPECT_EQ(
        rtp_value(
            id, [](VORN_Driver_SIP_RTP &rtp) { return rtp.get_streaming_mode(); }, std::string()),
        "sendonly");
    // Only now is the hold answered; it completes as usual, in spite of the resume refused
    // meanwhile.
    peer.respond(hold, 200, sdp_type, peer_sdp(far_end.port(), "0", "recvonly"));
    EXPECT_TRUE(wait_event(id, "localhold"));
    hang_up(id);

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "in-unanswered")["_command"], "ok");
    // Ending an incoming call that was not answered declines its INVITE with 603; there is no BYE
    // as for an established call.
    EXPECT_TRUE(peer.wait_for_response(603));
    // The ACK stops the repeats of the 603 and lets the INVITE's transaction end, which
    // expect_released waits for.
    peer.send(unanswered.failure_ack());
    expect_released(
        {audio_port(sip_test::body(*invite.message)), audio_port(sip_test::body(*hold.message))});
}

TEST_F(Hold, ARefusedHoldEndsOrFailsTheCallAsAnyAnswerOfItsClass) {
    // A 488 ends the call without a further event, a 603 reports "failed" and ends it, and a 500
    // reports "failed" but leaves the call to the host.
    const struct {
        int status;
        std::vector<std::string> events;  // after "start", "answered"
        bool ended;                       // else the call stays "failed" until the host hangs up
    } cases[] = {
        {488, {}, true},
        {603, {"failed"}, true},
        {500, {"failed"}, false},
    };
    std::vector<int> ports;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        sip_test::Received invite;
        const std::string id = established_outgoing(&invite);
        ports.push_back(audio_port(sip_test::body(*invite.message)));
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_hold, id)["_command"], "ok");
        const sip_test::Received hold = wait_for_reinvite();
        ASSERT_TRUE(hold);
        ports.push_back(audio_port(sip_test::body(*hold.message)));
        peer.respond(hold, c.status);
        EXPECT_TRUE(peer.wait_for_request("ACK"));
        if (c.ended) {
            // The dialog outlived the call: it is ended too, so the far end is not left in it.
            EXPECT_TRUE(wait_destroyed(id));
            // The BYE comes without a host command here, unlike in the other branch, where hang_up
            // asks for it.
            const sip_test::Received bye = peer.wait_for_request("BYE");
            ASSERT_TRUE(bye);
            peer.respond(bye, 200);
        } else {
            EXPECT_TRUE(wait_status(id, "failed"));
            hang_up(id);
        }
        // For 500 this builds start, answered, failed, finished; for 488 it stays at start,
        // answered.
        std::vector<std::string> expected = {"start", "answered"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        if (!c.ended) {
            expected.push_back("finished");
        }
        EXPECT_EQ(events_of(id), expected);
    }
    // Checked once for all three calls, with two ports from each: the one first offered and the
    // one of the hold.
    expect_released(ports);
}
