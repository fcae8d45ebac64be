// Calls from the peer: the flows of an incoming INVITE, each checked on the wire and in the
// events, with their identifiers.
#include <gtest/gtest.h>

#include "tests/unit/sipua/call_fixture.h"

using namespace sip_test;

// Follows one call from INVITE to release and checks that its cid, did and To tag stay the same
// throughout.
TEST_F(FastIncomingCalls, AnsweredAckedAndClosedByRemoteBye) {
    // The Record-Route is there to be found again in the 200: a dialog-forming answer must copy
    // it, so that both sides build the same route set.
    sipua::EventPtr invite = start_call("Record-Route: <sip:127.0.0.5;lr>\r\n");
    ASSERT_TRUE(invite);
    EXPECT_GT(invite->cid, 0);
    EXPECT_GT(invite->did, 0);
    EXPECT_GT(invite->tid, 0);
    ASSERT_TRUE(invite->response);
    EXPECT_EQ(invite->response->status_code, 101);
    // The tag is settled with the 101, and the 180 and 200 below must repeat it, or the peer would
    // see a different dialog.
    EXPECT_EQ(to_tag(*invite->response), call.layer_tag());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(top_via_parameter(*invite->request, "branch").rfind("z9hG4bKpeer", 0), 0u);

    sdp_message_t *offer = stack->get_remote_sdp_from_tid(invite->tid);
    ASSERT_NE(offer, nullptr);
    EXPECT_STREQ(sipua::get_audio_media(offer)->m_port, "40000");
    // The parsed SDP belongs to the caller, who frees it.
    sdp_message_free(offer);

    // Without a message the layer builds the provisional answer itself, Contact included.
    ASSERT_EQ(stack->call_send_answer(invite->tid, 180, nullptr), 0);
    Received ringing = peer.wait_for_response(180);
    ASSERT_TRUE(ringing);
    EXPECT_EQ(to_tag(*ringing.message), call.layer_tag());
    EXPECT_EQ(contact(*ringing.message),
              "sip:bob@127.0.0.1:" + std::to_string(stack->listening_port()));

    Received ok = answer(invite->tid);
    ASSERT_TRUE(ok);
    EXPECT_EQ(to_tag(*ok.message), call.layer_tag());
    EXPECT_EQ(header_text(*ok.message, "Record-Route"), "<sip:127.0.0.5;lr>");
    EXPECT_EQ(cseq(*ok.message), "1 INVITE");

    peer.send(call.ack());
    sipua::EventPtr ack = next_event(*stack);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, sipua::EXOSIP_CALL_ACK);
    // The ACK has no tid of its own: it is reported under the INVITE's, so a caller can match it
    // to the call it answered.
    EXPECT_EQ(ack->tid, invite->tid);
    EXPECT_EQ(ack->cid, invite->cid);
    EXPECT_EQ(ack->did, invite->did);
    // The event carries the whole exchange: `request` is still the INVITE, `response` the 200
    // sent, and `ack` the ACK itself.
    ASSERT_TRUE(ack->request && ack->response && ack->ack);
    EXPECT_STREQ(ack->request->sip_method, "INVITE");
    EXPECT_EQ(ack->response->status_code, 200);
    // Drops repetitions of the 200 that crossed the ACK, so that the count starts from nothing.
    peer.drain();
    EXPECT_EQ(peer.count_arriving(repeats_within(timing, 1)), 0) << "the 2xx is no longer repeated";
    peer.send(call.ack());
    EXPECT_FALSE(next_event(*stack, 100ms)) << "a repeated ACK is absorbed";

    const std::string bye = call.request("BYE");
    peer.send(bye);
    // The layer answers the BYE by itself, unlike an INFO, which waits for the caller.
    ASSERT_TRUE(peer.wait_for_response(200));
    sipua::EventPtr message = next_event(*stack);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, sipua::EXOSIP_CALL_MESSAGE_NEW);
    sipua::EventPtr closed = next_event(*stack);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, sipua::EXOSIP_CALL_CLOSED);
    // CALL_MESSAGE_NEW and CALL_CLOSED describe the same BYE and share its tid, which is not the
    // INVITE's.
    EXPECT_EQ(closed->tid, message->tid);
    EXPECT_EQ(closed->cid, invite->cid);
    EXPECT_EQ(closed->did, invite->did);
    EXPECT_STREQ(closed->request->sip_method, "BYE");
    EXPECT_EQ(closed->response->status_code, 200);

    peer.send(bye);
    EXPECT_TRUE(peer.wait_for_response(200)) << "a retransmitted BYE gets its 200 again";
    // The null pointer is refused before the state is looked at; with a valid pointer, the next
    // call shows the state of the closed call.
    EXPECT_EQ(stack->call_build_answer(invite->tid, 200, nullptr), sipua::BAD_PARAMETER);
    osip_message_t *late = nullptr;
    EXPECT_EQ(stack->call_build_answer(invite->tid, 200, &late), sipua::WRONG_STATE);
    expect_released(*stack, invite->cid);
}

TEST_F(FastIncomingCalls, RetransmittedInvitesAreAbsorbedBeforeAndAfterTheAnswer) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    // Sends the same text again, so the branch matches the pending transaction. The layer repeats
    // its latest answer, the 101, and not the 100 before it.
    peer.send(call.last_invite());
    EXPECT_TRUE(peer.wait_for_response(101)) << "the stored answer is repeated";
    ASSERT_TRUE(answer(invite->tid));
    peer.send(call.last_invite());
    EXPECT_TRUE(peer.wait_for_response(200)) << "after the 2xx, the 2xx is repeated";
    EXPECT_FALSE(next_event(*stack, 100ms)) << "no second CALL_INVITE";
    // The retransmissions opened no further call.
    EXPECT_EQ(stack->counts().calls, 1u);
}

TEST_F(FastIncomingCalls, The2xxIsRepeatedUntilTheAck) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    ASSERT_TRUE(answer(invite->tid));
    // Repeated after T1, then at doubled intervals up to T2, until the ACK.
    EXPECT_GE(peer.count_arriving(repeats_within(timing, 3)), 3);
    peer.send(call.ack());
    sipua::EventPtr ack = next_event(*stack);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, sipua::EXOSIP_CALL_ACK);
    peer.drain();  // what crossed the ACK
    EXPECT_EQ(peer.count_arriving(silence_window(timing)), 0);
}

TEST_F(FastIncomingCalls, WithoutAckTheLayerSendsByeAndClosesTheCall) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    ASSERT_TRUE(answer(invite->tid));
    // 64 × T1 = 1.28 s without ACK.
    Received bye = peer.wait_for_request("BYE", 3s);
    ASSERT_TRUE(bye);
    // Although the ACK is missing, the BYE belongs to the dialog and carries the tag the peer gave
    // in its INVITE.
    EXPECT_EQ(to_tag(*bye.message), "peer" + std::to_string(peer.port()));
    sipua::EventPtr closed = next_event(*stack);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, sipua::EXOSIP_CALL_CLOSED);
    // No BYE came from the peer, so the closing event names the INVITE's transaction and carries
    // the INVITE as its request. After a remote BYE it names the BYE's.
    EXPECT_EQ(closed->tid, invite->tid);
    EXPECT_EQ(closed->cid, invite->cid);
    ASSERT_TRUE(closed->request);
    EXPECT_STREQ(closed->request->sip_method, "INVITE");
    peer.respond(bye, 200);
    expect_released(*stack, invite->cid);
}

TEST_F(FastIncomingCalls, CancelOfTheUnansweredInviteEndsTheCall) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    peer.send(call.cancel());
    // The CANCEL's 200 comes first, then the INVITE's 487 (RFC 3261 section 9.2).
    Received finals[2];
    // Skips provisional answers that may still be queued, such as the 100. A wait that times out
    // gives an empty result, which ends the inner loop before the status is read and fails the
    // assertion.
    for (Received &final_answer : finals) {
        do {
            final_answer = peer.wait_for_any();
        } while (final_answer && final_answer->status_code < 200);
        ASSERT_TRUE(final_answer);
    }
    EXPECT_EQ(finals[0]->status_code, 200);
    // CANCEL and INVITE share the number 1, so the method in CSeq is what tells the two final
    // answers apart.
    EXPECT_EQ(cseq(*finals[0].message), "1 CANCEL");
    EXPECT_EQ(finals[1]->status_code, 487);
    EXPECT_EQ(cseq(*finals[1].message), "1 INVITE");
    EXPECT_EQ(to_tag(*finals[1].message), call.layer_tag());
    peer.send(call.failure_ack());  // absorbed by the INVITE's transaction

    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_CALL_CANCELLED);
    EXPECT_EQ(event->cid, invite->cid);
    EXPECT_STREQ(event->request->sip_method, "CANCEL");
    sipua::EventPtr closed = next_event(*stack);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, sipua::EXOSIP_CALL_CLOSED);
    // CALL_CANCELLED and CALL_CLOSED come as a pair with the CANCEL's tid, as CALL_MESSAGE_NEW and
    // CALL_CLOSED do for a BYE.
    EXPECT_EQ(closed->tid, event->tid);

    // The 487 was the INVITE's final answer. A 200 without a message would be BAD_PARAMETER in a
    // live call, so here the state is checked first.
    EXPECT_EQ(stack->call_send_answer(invite->tid, 200, nullptr), sipua::WRONG_STATE);
    EXPECT_EQ(stack->call_send_answer(invite->tid, 486, nullptr), sipua::WRONG_STATE);
    peer.send(call.cancel());
    EXPECT_TRUE(peer.wait_for_response(200)) << "a retransmitted CANCEL gets its answer again";
    expect_released(*stack, invite->cid);
}

TEST_F(FastIncomingCalls, ACancelAfterThe2xxMatchesNothing) {
    ASSERT_TRUE(establish());
    // Once the 2xx is sent there is no pending INVITE for the CANCEL to match. It gets 481 and the
    // established call reports nothing.
    peer.send(call.cancel());
    EXPECT_TRUE(peer.wait_for_response(481));
    EXPECT_FALSE(next_event(*stack, 100ms));
}

TEST_F(FastIncomingCalls, OurRefusalsEndTheCallWithoutCallClosed) {
    for (int status : {407, 486, 302, 603}) {
        // A Call-ID of its own makes each round a new call on the same layer, for example
        // "refused-407" and then "refused-486".
        call = PeerCall(peer, stack->listening_port(), "refused-" + std::to_string(status));
        sipua::EventPtr invite = start_call();
        ASSERT_TRUE(invite);
        // For a refusal the message may be null: the layer builds it from the status alone.
        ASSERT_EQ(stack->call_send_answer(invite->tid, status, nullptr), 0);
        Received refused = peer.wait_for_response(status);
        ASSERT_TRUE(refused) << status;
        EXPECT_EQ(to_tag(*refused.message), call.layer_tag());
        peer.send(call.failure_ack());
        // No event tells when the ACK was taken: one repetition may still cross it.
        EXPECT_LE(peer.count_arriving(silence_window(timing)), 1)
            << "the ACK ends the retransmissions";
        // CALL_RELEASED must be the very next event. The caller ended the call and knows it, so a
        // CALL_CLOSED in front of it would fail here.
        sipua::EventPtr event = next_event(*stack);
        ASSERT_TRUE(event) << status;
        EXPECT_EQ(event->type, sipua::EXOSIP_CALL_RELEASED) << "no CALL_CLOSED for our " << status;
    }
}

// Uses the default timing. The 480 gets no ACK in this test, so a short T1 would repeat it within
// the final 200 ms and break the last count.
TEST_F(IncomingCalls, AnswerOperationsRefuseWhatTheCallCannotTake) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    osip_message_t *answer = nullptr;
    EXPECT_EQ(stack->call_build_answer(invite->tid + 100, 200, &answer), sipua::NOT_FOUND);
    EXPECT_EQ(stack->call_send_answer(invite->tid, 200, nullptr), sipua::BAD_PARAMETER)
        << "a 2xx is built by the caller";
    EXPECT_EQ(stack->message_send_answer(invite->tid, 486, nullptr), sipua::NOT_FOUND)
        << "a call is answered as a call";
    // Provisional answers leave the transaction open, so the same status can be sent twice, and
    // both must reach the peer below.
    EXPECT_EQ(stack->call_send_answer(invite->tid, 183, nullptr), 0);
    EXPECT_EQ(stack->call_send_answer(invite->tid, 183, nullptr), 0)
        << "provisional answers repeat";
    ASSERT_EQ(stack->call_send_answer(invite->tid, 480, nullptr), 0);
    EXPECT_EQ(stack->call_send_answer(invite->tid, 500, nullptr), sipua::WRONG_STATE);
    // After a final answer even a provisional one can no longer be built.
    EXPECT_EQ(stack->call_build_answer(invite->tid, 180, &answer), sipua::WRONG_STATE);
    // The cid is unknown while the did is real, and the call is not found by its did alone.
    EXPECT_EQ(stack->call_terminate(invite->cid + 100, invite->did), sipua::NOT_FOUND);
    EXPECT_TRUE(peer.wait_for_response(183));
    EXPECT_TRUE(peer.wait_for_response(183));
    EXPECT_TRUE(peer.wait_for_response(480));
    EXPECT_EQ(peer.count_arriving(200ms), 0);
}

TEST_F(FastIncomingCalls, TerminateDeclinesAnUnansweredCallAndByesAnAnsweredOne) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    EXPECT_EQ(stack->call_terminate(invite->cid, 0), sipua::BAD_PARAMETER)
        << "an incoming call is named with its dialog";
    // Before a final answer, terminating means declining the INVITE with 603; there is no
    // confirmed dialog yet to send a BYE in.
    ASSERT_EQ(stack->call_terminate(invite->cid, invite->did), 0);
    EXPECT_TRUE(peer.wait_for_response(603));
    peer.send(call.failure_ack());
    expect_released(*stack, invite->cid);

    call = PeerCall(peer, stack->listening_port(), "terminated-after-answer");
    sipua::EventPtr answered = establish();
    ASSERT_TRUE(answered);
    ASSERT_EQ(stack->call_terminate(answered->cid, answered->did), 0);
    Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(call_id(*bye.message), "terminated-after-answer");
    // The right side is a std::string, so the port's text is compared, not its pointer.
    EXPECT_EQ(bye.message->req_uri->port, std::to_string(peer.port()))
        << "sent to the remote target, the INVITE's Contact";
    peer.respond(bye, 200);
    sipua::EventPtr answered_bye = next_event(*stack);
    ASSERT_TRUE(answered_bye);
    EXPECT_EQ(answered_bye->type, sipua::EXOSIP_CALL_MESSAGE_ANSWERED);
    // The dialog is already gone when the answer to our BYE is reported, so the event has -1 for
    // its did. Callers must match it by cid.
    EXPECT_EQ(answered_bye->did, -1);
    expect_released(*stack, answered->cid);
}

TEST_F(FastIncomingCalls, AnInviteLeftUnansweredGets408AndCallClosed) {
    // This local hides the fixture's `timing`, which is const, and so a second layer with a 300 ms
    // limit replaces the fixture's.
    sipua::Timing timing = fast_timing();
    timing.unanswered_invite_ms = 300;
    stack = listening_stack(timing);
    // The new layer has its own port, so both the peer's target and the call must be made anew
    // before anything is sent.
    peer.target(stack->listening_port());
    call = PeerCall(peer, stack->listening_port(), "unanswered");
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    EXPECT_TRUE(peer.wait_for_response(408, 2s));
    sipua::EventPtr closed = next_event(*stack);
    ASSERT_TRUE(closed);
    // Here the layer ended the call, not the caller, so CALL_CLOSED is reported. The same kind of
    // refusal sent by the caller gives none.
    EXPECT_EQ(closed->type, sipua::EXOSIP_CALL_CLOSED);
    EXPECT_EQ(closed->tid, invite->tid);
    EXPECT_STREQ(closed->request->sip_method, "INVITE");
    peer.send(call.failure_ack());
    expect_released(*stack, invite->cid);
}

TEST_F(IncomingCalls, WithOption6The101IsNotSentButItsTagIsKept) {
    const int on = 1;
    ASSERT_EQ(stack->set_option(sipua::OPT_DONT_SEND_101, &on), 0);
    // start_call() expects a 101, so the INVITE is sent and its 100 taken by hand.
    peer.send(call.invite(PeerCall::sdp()));
    ASSERT_TRUE(peer.wait_for_response(100));
    sipua::EventPtr invite = next_event(*stack);
    ASSERT_TRUE(invite);
    EXPECT_EQ(peer.count_arriving(200ms), 0) << "no 101";
    ASSERT_EQ(stack->call_send_answer(invite->tid, 180, nullptr), 0);
    Received ringing = peer.wait_for_response(180);
    ASSERT_TRUE(ringing);
    // The event's response still holds the tag although it was not sent, and the 180 is the first
    // answer to show it to the peer.
    EXPECT_EQ(to_tag(*ringing.message), to_tag(*invite->response));
}

TEST_F(IncomingCalls, AnInviteForADialogThatDoesNotExistGets481) {
    const std::string invite = call.invite("", "");
    std::string tagged = invite;
    tagged.replace(tagged.find("To: <sip:bob@127.0.0.1>"), 23,
                   "To: <sip:bob@127.0.0.1>;tag=nodialog");
    peer.send(tagged);
    EXPECT_TRUE(peer.wait_for_response(481));
    EXPECT_FALSE(next_event(*stack, 100ms));
}

TEST_F(FastIncomingCalls, AByeBeforeTheAckEndsTheCallAndThe2xxRepeats) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    ASSERT_TRUE(answer(invite->tid));
    // The BYE arrives while the layer still repeats the 2xx and waits for the ACK. It must end
    // that wait too, or the layer would later send a BYE of its own for a closed call.
    peer.send(call.request("BYE"));
    sipua::EventPtr message = next_event(*stack);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, sipua::EXOSIP_CALL_MESSAGE_NEW);
    sipua::EventPtr closed = next_event(*stack);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type, sipua::EXOSIP_CALL_CLOSED);
    peer.drain();  // the BYE's 200 and what crossed the BYE
    EXPECT_EQ(peer.count_arriving(silence_window(timing)), 0) << "the 2xx is no longer repeated";
    // The ACK comes after the call was closed and must not hold up its release.
    peer.send(call.ack());
    expect_released(*stack, invite->cid);
}

TEST_F(FastIncomingCalls, ACancelOfAnotherTransactionLeavesTheCallAlone) {
    sipua::EventPtr invite = start_call();
    ASSERT_TRUE(invite);
    SipPeer other("127.0.0.2");
    other.target(stack->listening_port());
    const std::string genuine = call.cancel();
    // The text stops at the semicolon after the port, so the replacement changes the sender and
    // leaves the branch that follows it untouched.
    const std::string own_via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";";
    const std::string other_via =
        "Via: SIP/2.0/UDP 127.0.0.2:" + std::to_string(other.port()) + ";";
    // Each carries the branch of the pending INVITE but is not that INVITE's CANCEL.
    const struct {
        const char *what;
        std::string from, to;
        SipPeer *sender;
    } cases[] = {
        {"another Call-ID", "Call-ID: in-call\r\n", "Call-ID: another-call\r\n", &peer},
        {"another sender", own_via, other_via, &other},
    };
    for (const auto &c : cases) {
        std::string cancel = genuine;
        cancel.replace(cancel.find(c.from), c.from.size(), c.to);
        // Each case goes out through its own peer, since the 481 is awaited on that peer's socket.
        c.sender->send(cancel);
        EXPECT_TRUE(c.sender->wait_for_response(481)) << c.what;
        EXPECT_FALSE(next_event(*stack, 100ms)) << c.what;
    }
    EXPECT_EQ(peer.count_arriving(100ms), 0) << "no 487";
    // A cancelled INVITE would refuse this with WRONG_STATE, so success shows that it is still
    // waiting for an answer.
    EXPECT_EQ(stack->call_send_answer(invite->tid, 180, nullptr), 0) << "the call goes on";
}
