// Calls we place: the INVITE on the wire, its answers as events and dialogs, the ACK,
// call_terminate in each state, forks, redirection and the time limits.
#include <gtest/gtest.h>

#include "tests/unit/sipua/call_fixture.h"

using namespace sip_test;

// One call from INVITE to BYE. The caller builds the first ACK, the layer repeats it from its
// store, and the CSeq numbers show the order: INVITE and ACK share 20, the BYE takes 21.
TEST_F(OutgoingCalls, RingingAnsweredAckedThenEndedByUs) {
    stack->set_user_agent("vorn-test/1");
    Received invite = place_call();
    ASSERT_TRUE(invite);
    const std::string port = std::to_string(stack->listening_port());
    EXPECT_EQ(cseq(*invite.message), "20 INVITE");
    EXPECT_EQ(contact(*invite.message), "sip:alice@127.0.0.1:" + port);
    EXPECT_EQ(header_text(*invite.message, "Subject"), "call");
    EXPECT_EQ(header_text(*invite.message, "User-Agent"), "vorn-test/1");
    EXPECT_EQ(header_text(*invite.message, "Max-Forwards"), "70");
    // The Call-ID is a bare token without an @host part.
    EXPECT_EQ(call_id(*invite.message).find('@'), std::string::npos);

    peer.respond(invite, 100);
    sipua::EventPtr proceeding = expect_event(sipua::EXOSIP_CALL_PROCEEDING);
    ASSERT_TRUE(proceeding);
    EXPECT_EQ(proceeding->did, 0) << "a 100 makes no dialog";
    EXPECT_GT(proceeding->tid, 0);

    peer.respond(invite, 180, peer.contact_header());
    sipua::EventPtr ringing = expect_event(sipua::EXOSIP_CALL_RINGING);
    ASSERT_TRUE(ringing);
    EXPECT_GT(ringing->did, 0);
    EXPECT_EQ(ringing->tid, proceeding->tid);

    // This 200 has the same To tag as the 180, so it confirms the dialog that the 180 opened and
    // the dialog id stays the same.
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
    sipua::EventPtr answered = expect_event(sipua::EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->did, ringing->did);
    EXPECT_EQ(answered->response->status_code, 200);
    EXPECT_EQ(peer.count_arriving(100ms), 0) << "the layer leaves the ACK to the caller";

    osip_message_t *ack = nullptr;
    ASSERT_EQ(stack->call_build_ack(answered->did, &ack), 0);
    ASSERT_EQ(stack->call_send_ack(answered->did, ack), 0);
    Received acked = peer.wait_for_request("ACK");
    ASSERT_TRUE(acked);
    EXPECT_EQ(cseq(*acked.message), "20 ACK");
    EXPECT_EQ(to_tag(*acked.message), peer.tag());
    // The ACK is addressed to the Contact the peer gave in its answer, so its Request-URI holds
    // the peer's port.
    EXPECT_EQ(acked.message->req_uri->port, std::to_string(peer.port()));
    // The ACK to a 2xx is a transaction of its own in SIP and needs a new branch. The ACK to a
    // failure, tested below, reuses the INVITE's.
    EXPECT_NE(top_via_parameter(*acked.message, "branch"),
              top_via_parameter(*invite.message, "branch"));

    // The peer repeats its 200 as if the ACK had been lost. The caller does nothing this time and
    // hears nothing of it.
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
    EXPECT_TRUE(peer.wait_for_request("ACK")) << "a repeated 2xx gets the stored ACK";
    EXPECT_FALSE(next_event(*stack, 100ms));

    ASSERT_EQ(stack->call_terminate(cid, answered->did), 0);
    Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(cseq(*bye.message), "21 BYE");
    peer.respond(bye, 200);
    sipua::EventPtr bye_answered = expect_event(sipua::EXOSIP_CALL_MESSAGE_ANSWERED);
    ASSERT_TRUE(bye_answered);
    // The answer to the BYE is reported with -1 and not with the id the dialog had, so a consumer
    // must find the call by other means than the dialog id.
    EXPECT_EQ(bye_answered->did, -1);
    expect_released(*stack, cid);
}

// For a final answer of 300 or above the ACK belongs to the INVITE's transaction, so the layer
// sends it without the caller. One status from each of the 4xx, 5xx and 6xx classes checks that
// the class picks the event.
TEST_F(OutgoingCalls, FailuresAreReportedAndAckedByTheLayer) {
    const struct {
        int status;
        int event;
    } cases[] = {
        {486, sipua::EXOSIP_CALL_REQUESTFAILURE},
        {503, sipua::EXOSIP_CALL_SERVERFAILURE},
        {603, sipua::EXOSIP_CALL_GLOBALFAILURE},
    };
    for (const auto &c : cases) {
        Received invite = place_call();
        ASSERT_TRUE(invite);
        peer.respond(invite, 180, peer.contact_header());
        ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
        peer.respond(invite, c.status);
        sipua::EventPtr failed = expect_event(c.event);
        ASSERT_TRUE(failed) << c.status;
        EXPECT_EQ(failed->response->status_code, c.status);
        Received ack = peer.wait_for_request("ACK");
        ASSERT_TRUE(ack) << c.status;
        // The shared branch is what lets the peer match this ACK to the INVITE it refused.
        EXPECT_EQ(top_via_parameter(*ack.message, "branch"),
                  top_via_parameter(*invite.message, "branch"));
        EXPECT_EQ(to_tag(*ack.message), peer.tag());
        // Waiting for the release ends the round completely, so the next call starts with no event
        // left over from this one.
        expect_released(*stack, cid);
    }
}

TEST_F(OutgoingCalls, TerminateCancelsAnUnansweredCall) {
    // Before any answer the CANCEL waits for the first provisional one.
    Received invite = place_call();
    ASSERT_TRUE(invite);
    // This succeeds although nothing can go out yet. The layer remembers the wish and acts on it
    // when the 180 comes.
    ASSERT_EQ(stack->call_terminate(cid, 0), 0);
    EXPECT_FALSE(peer.wait_for_request("CANCEL", 200ms));
    peer.respond(invite, 180, peer.contact_header());
    Received cancel = peer.wait_for_request("CANCEL");
    ASSERT_TRUE(cancel);
    // A CANCEL is matched to its INVITE by the branch and repeats its CSeq number, 20, with the
    // method changed.
    EXPECT_EQ(top_via_parameter(*cancel.message, "branch"),
              top_via_parameter(*invite.message, "branch"));
    EXPECT_EQ(cseq(*cancel.message), "20 CANCEL");
    // The CANCEL copies the To of the INVITE, which had no tag, although the 180 has brought one
    // by now.
    EXPECT_EQ(to_tag(*cancel.message), "");
    // The 180 is still reported after call_terminate, so a consumer must expect events from a call
    // it has already ended.
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
    peer.respond(cancel, 200);
    // The 200 before this answers the CANCEL alone. The INVITE needs its own final answer, and 487
    // is the one SIP gives a cancelled request.
    peer.respond(invite, 487);
    sipua::EventPtr failed = expect_event(sipua::EXOSIP_CALL_REQUESTFAILURE);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response->status_code, 487);
    EXPECT_TRUE(peer.wait_for_request("ACK"));
    expect_released(*stack, cid);

    // After a provisional answer the CANCEL goes at once.
    invite = place_call();
    ASSERT_TRUE(invite);
    // A 183 gives the same ringing event as a 180.
    peer.respond(invite, 183, peer.contact_header());
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
    ASSERT_EQ(stack->call_terminate(cid, 0), 0);
    EXPECT_TRUE(peer.wait_for_request("CANCEL"));
}

// The callee can pick up before the CANCEL has any effect. The call is then established on its
// side, so the layer must confirm it and hang up. In the first round the CANCEL is still held back
// when the 200 arrives, in the second it has already gone out.
TEST_F(OutgoingCalls, A2xxAfterTerminateIsReportedAckedAndEnded) {
    for (bool provisional_first : {false, true}) {
        Received invite = place_call();
        ASSERT_TRUE(invite);
        if (provisional_first) {
            peer.respond(invite, 180, peer.contact_header());
            ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
        }
        ASSERT_EQ(stack->call_terminate(cid, 0), 0);
        if (provisional_first) {
            ASSERT_TRUE(peer.wait_for_request("CANCEL"));  // crossed by the 2xx below
        }
        peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
        sipua::EventPtr answered = expect_event(sipua::EXOSIP_CALL_ANSWERED);
        ASSERT_TRUE(answered);
        // No call_build_ack or call_send_ack here: the caller has already given the call up, so
        // the layer sends the ACK and the BYE by itself.
        Received ack = peer.wait_for_request("ACK");
        ASSERT_TRUE(ack);
        EXPECT_EQ(cseq(*ack.message), "20 ACK");
        Received bye = peer.wait_for_request("BYE");
        ASSERT_TRUE(bye) << provisional_first;
        EXPECT_EQ(to_tag(*bye.message), peer.tag());
        peer.respond(bye, 200);
        expect_released(*stack, cid);
    }
}

// The caller hangs up between the 200 and its own ACK. The layer has to supply the missing ACK
// first, then the BYE.
TEST_F(OutgoingCalls, TerminateBeforeTheAckAcksThe2xxThenSendsBye) {
    Received invite = place_call();
    ASSERT_TRUE(invite);
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
    sipua::EventPtr answered = expect_event(sipua::EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered);
    ASSERT_EQ(stack->call_terminate(cid, answered->did), 0);
    Received ack = peer.wait_for_request("ACK");
    ASSERT_TRUE(ack) << "every 2xx is ACKed";
    EXPECT_EQ(cseq(*ack.message), "20 ACK");
    Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    // The ACK the layer made itself must be stored like one from the caller, since the peer may
    // repeat its 200 even after the BYE went out.
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
    EXPECT_TRUE(peer.wait_for_request("ACK")) << "a repeated 2xx gets the ACK again";
    peer.respond(bye, 200);
    expect_released(*stack, cid);
}

// A proxy may fork an INVITE to several phones, and two of them may answer. The first 200 becomes
// the call, and the later one is ended without troubling the caller.
TEST_F(OutgoingCalls, A2xxFromAnotherForkIsAckedAndEndedWithoutEvent) {
    Received invite;
    sipua::EventPtr answered = establish(&invite);
    ASSERT_TRUE(answered);

    // The other To tag makes this a second dialog under the same INVITE and not a repeat of the
    // first 200.
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp(), "fork2");
    Received fork_ack = peer.wait_for_request("ACK");
    ASSERT_TRUE(fork_ack);
    // The ACK and the BYE must name the fork by its tag. With the first answer's tag they would
    // reach the call that goes on.
    EXPECT_EQ(to_tag(*fork_ack.message), "fork2");
    Received fork_bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(fork_bye);
    EXPECT_EQ(to_tag(*fork_bye.message), "fork2");
    peer.respond(fork_bye, 200);
    EXPECT_FALSE(next_event(*stack, 300ms)) << "the fork gives no event";
    EXPECT_EQ(stack->counts().calls, 1u) << "the answered fork goes on";
}

// The peer receives the INVITE and stays silent. With nothing received there is no response to
// hand over, but the event still carries the request, so the consumer can see what failed.
TEST_F(OutgoingCalls, NoAnswerBeforeTimerBGivesRequestFailureWithoutResponse) {
    ASSERT_TRUE(place_call());
    sipua::EventPtr failed = next_event(*stack, 3s);  // 64 × T1 = 1.28 s
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, sipua::EXOSIP_CALL_REQUESTFAILURE);
    EXPECT_EQ(failed->response, nullptr);
    EXPECT_STREQ(failed->request->sip_method, "INVITE");
    expect_released(*stack, cid);
}

// Once a provisional answer has come, timer B no longer ends the INVITE, so a phone could ring
// forever. The separate limit ends it, and no call_terminate appears in this test.
TEST_F(OutgoingCalls, OnlyProvisionalAnswersUntilTheLimitCancelTheCall) {
    sipua::Timing timing = fast_timing();
    timing.unanswered_invite_ms = 300;
    stack = listening_stack(timing);
    Received invite = place_call();
    ASSERT_TRUE(invite);
    peer.respond(invite, 180, peer.contact_header());
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
    // The 2 s leave ample room above the 300 ms limit. The rest follows an ordinary cancelled
    // call, down to the peer's 487.
    Received cancel = peer.wait_for_request("CANCEL", 2s);
    ASSERT_TRUE(cancel);
    peer.respond(cancel, 200);
    peer.respond(invite, 487);
    sipua::EventPtr failed = expect_event(sipua::EXOSIP_CALL_REQUESTFAILURE);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->response->status_code, 487);
}

// The target answers each followed INVITE with the same 302 to itself, an endless loop that the
// layer must break.
TEST_F(OutgoingCalls, A3xxIsFollowedToItsContactAtMostThreeTimes) {
    SipPeer target("127.0.0.4");
    Received invite = place_call();
    ASSERT_TRUE(invite);
    const std::string moved =
        "Contact: <sip:bob@127.0.0.4:" + std::to_string(target.port()) + ">\r\n";
    peer.respond(invite, 302, moved);
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_REDIRECTED));
    for (int follow = 1; follow <= 3; ++follow) {
        // The redirection is followed from automatic_action, not on arrival of the 302, so each
        // round has to call it.
        stack->automatic_action();
        Received again = target.wait_for_request("INVITE");
        ASSERT_TRUE(again) << follow;
        EXPECT_EQ(call_id(*again.message), call_id(*invite.message));
        // A followed INVITE keeps the Call-ID and takes the next CSeq number: 21, 22 and 23 after
        // the original 20.
        EXPECT_EQ(cseq(*again.message), std::to_string(20 + follow) + " INVITE");
        target.respond(again, 302, moved);
        ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_REDIRECTED));
    }
    // By now four 302s have arrived, one from the peer and three from the target. The fourth was
    // still reported, but following it would be a fourth redirection, so the call is released.
    stack->automatic_action();
    EXPECT_FALSE(target.wait_for_request("INVITE", 300ms)) << "three redirections at most";
    expect_released(*stack, cid);
}

// Refusals come back as return codes, and none of them may leave a call or a half-built message
// behind.
TEST_F(OutgoingCalls, BuildAndSendRefuseWhatTheyCannotTake) {
    osip_message_t *invite = nullptr;
    EXPECT_EQ(stack->call_build_initial_invite(&invite, "", "sip:a@127.0.0.1", nullptr, nullptr),
              sipua::BAD_PARAMETER);
    EXPECT_EQ(
        stack->call_build_initial_invite(&invite, "sip:b@127.0.0.1", "<<bad", nullptr, nullptr),
        sipua::BAD_PARAMETER);
    EXPECT_EQ(invite, nullptr);
    EXPECT_EQ(stack->call_send_initial_invite(nullptr), sipua::BAD_PARAMETER);
    EXPECT_EQ(stack->call_terminate(12345, 0), sipua::NOT_FOUND);
    osip_message_t *ack = nullptr;
    EXPECT_EQ(stack->call_build_ack(12345, &ack), sipua::NOT_FOUND);
    // The dialog is looked up before the message is checked: with an unknown id and a null message
    // the result is NOT_FOUND and not BAD_PARAMETER.
    EXPECT_EQ(stack->call_send_request(12345, nullptr), sipua::NOT_FOUND);
    EXPECT_EQ(stack->get_remote_sdp_from_tid(12345), nullptr);
    EXPECT_EQ(stack->counts().calls, 0u);
}
