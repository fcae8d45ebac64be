// Requests inside a call's dialog, from the peer and from us: re-INVITE with its 491 and 500,
// INFO answered by the caller, stale CSeq, a dialog that is gone, and our own requests.
#include <gtest/gtest.h>

#include "tests/unit/sipua/call_fixture.h"

using namespace sip_test;

using InDialogRequests = FastIncomingCalls;

// The re-INVITE leaves from the original peer's socket but names a second peer in its Contact, so
// the INFO at the end can reach `moved` only if the layer replaced its remote target.
TEST_F(InDialogRequests, AReinviteRefreshesTheTargetAndIsAnsweredByTheCaller) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    SipPeer moved("127.0.0.3");
    const std::string new_contact =
        "Contact: <sip:alice@127.0.0.3:" + std::to_string(moved.port()) + ">\r\n";
    std::string reinvite = call.invite(PeerCall::sdp(40002));
    // The replaced span runs from "Contact: " through the end of that line, and the + 2 takes its
    // CRLF as well. `new_contact` brings its own CRLF; a second one left behind would form an
    // empty line and end the headers early.
    reinvite.replace(
        reinvite.find("Contact: "),
        reinvite.find("\r\n", reinvite.find("Contact: ")) + 2 - reinvite.find("Contact: "),
        new_contact);
    peer.send(reinvite);
    ASSERT_TRUE(peer.wait_for_response(100));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_CALL_REINVITE);
    EXPECT_EQ(event->cid, invite->cid);
    EXPECT_EQ(event->did, invite->did);
    // A re-INVITE keeps the call and dialog identifiers but gets its own transaction, and it is
    // this new tid that the answer must name.
    EXPECT_NE(event->tid, invite->tid);
    // The event holds the 100 here, while the event of a call's first INVITE holds the 101.
    EXPECT_EQ(event->response->status_code, 100);
    ASSERT_TRUE(answer(event->tid));
    peer.send(call.ack());
    sipua::EventPtr ack = next_event(*stack);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, sipua::EXOSIP_CALL_ACK);
    // The ACK is reported under the re-INVITE's tid, not under that of the INVITE that opened the
    // call.
    EXPECT_EQ(ack->tid, event->tid);

    osip_message_t *info = nullptr;
    // The did from the first INVITE still names the dialog after the refresh, so a caller need not
    // replace it.
    ASSERT_EQ(stack->call_build_info(invite->did, &info), 0);
    ASSERT_GT(stack->call_send_request(invite->did, info), 0);
    EXPECT_TRUE(moved.wait_for_request("INFO")) << "requests go to the refreshed target";
}

TEST_F(InDialogRequests, ARetransmittedReinviteAfterOur2xxGetsThe2xxAgain) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    // The text is kept so that the second send is byte for byte the same. A fresh call.invite()
    // would be a new request with a higher CSeq, not a retransmission.
    const std::string reinvite = call.invite(PeerCall::sdp());
    peer.send(reinvite);
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    ASSERT_TRUE(answer(event->tid));
    peer.send(reinvite);
    EXPECT_TRUE(peer.wait_for_response(200));
    EXPECT_FALSE(next_event(*stack, 100ms)) << "no second CALL_REINVITE";
}

TEST_F(InDialogRequests, AReinviteWhileAnotherIsUnansweredGets500WithRetryAfter) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    peer.send(call.invite(PeerCall::sdp()));
    sipua::EventPtr first = next_event(*stack);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, sipua::EXOSIP_CALL_REINVITE);
    // Takes the first re-INVITE's 100, so that the 100 awaited below belongs to the second one.
    peer.wait_for_response(100);

    // This is a new request with the next CSeq, sent while the first still waits for the caller's
    // answer. RFC 3261 section 14.2 asks for a 500 with Retry-After in this case.
    peer.send(call.invite(PeerCall::sdp()));
    ASSERT_TRUE(peer.wait_for_response(100));
    Received busy = peer.wait_for_response(500);
    ASSERT_TRUE(busy);
    EXPECT_EQ(header_text(*busy.message, "Retry-After"), "10");
    // call.cseq() is the number of the latest request built, so this ties the 500 to the second
    // re-INVITE and not to the one still pending.
    EXPECT_EQ(cseq(*busy.message), std::to_string(call.cseq()) + " INVITE");
    EXPECT_FALSE(next_event(*stack, 100ms)) << "no CALL_REINVITE for the refused one";
}

// Both sides have a re-INVITE under way at once. The peer leaves ours unanswered on purpose, which
// keeps it pending up to the last check.
TEST_F(InDialogRequests, AReinviteWhileOursIsPendingGets491) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    osip_message_t *ours = nullptr;
    ASSERT_EQ(stack->call_build_request(invite->did, "INVITE", &ours), 0);
    ASSERT_GT(stack->call_send_request(invite->did, ours), 0);
    Received sent = peer.wait_for_request("INVITE");
    ASSERT_TRUE(sent);
    // Compares from the space onward, so the method is checked and the number is left open.
    EXPECT_EQ(cseq(*sent.message).substr(cseq(*sent.message).find(' ')), " INVITE");

    peer.send(call.invite(PeerCall::sdp()));
    ASSERT_TRUE(peer.wait_for_response(100));
    EXPECT_TRUE(peer.wait_for_response(491));
    EXPECT_FALSE(next_event(*stack, 100ms));
    // The refusal comes when building, before there is a message to send.
    EXPECT_EQ(stack->call_build_request(invite->did, "INVITE", &ours), sipua::WRONG_STATE)
        << "ours is still pending";
}

TEST_F(InDialogRequests, InfoIsAnsweredByTheCaller) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    peer.send(call.request("INFO", "Content-Type: application/dtmf-relay\r\n",
                           "Signal=5\r\nDuration=160\r\n"));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_CALL_MESSAGE_NEW);
    EXPECT_EQ(event->cid, invite->cid);
    EXPECT_EQ(event->did, invite->did);
    EXPECT_STREQ(event->request->sip_method, "INFO");
    EXPECT_EQ(body(*event->request), "Signal=5\r\nDuration=160\r\n");
    EXPECT_EQ(peer.count_arriving(100ms), 0) << "the layer leaves the answer to the caller";
    // A 2xx needs a message built by the caller. This refusal leaves the transaction open, as the
    // proper answer below is still accepted.
    EXPECT_EQ(stack->call_send_answer(event->tid, 200, nullptr), sipua::BAD_PARAMETER);
    osip_message_t *ok = nullptr;
    ASSERT_EQ(stack->call_build_answer(event->tid, 200, &ok), 0);
    ASSERT_EQ(stack->call_send_answer(event->tid, 200, ok), 0);
    Received answered = peer.wait_for_response(200);
    ASSERT_TRUE(answered);
    EXPECT_EQ(to_tag(*answered.message), call.layer_tag());
    // A null message is accepted for a refusal such as 500, so WRONG_STATE comes from the final
    // answer already sent, not from the missing message.
    EXPECT_EQ(stack->call_send_answer(event->tid, 500, nullptr), sipua::WRONG_STATE);
}

// osip drops a body without Content-Type; the layer keeps it, as long as Content-Length says.
TEST_F(InDialogRequests, ABodyWithoutContentTypeIsKept) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    // The cases cover a single byte, a body that ends in CRLF, whose line end must survive, and an
    // empty body.
    const struct {
        std::string body;
        std::string kept;
    } cases[] = {{"4", "4"}, {"Signal=7\r\n", "Signal=7\r\n"}, {"", ""}};
    for (const auto &c : cases) {
        peer.send(call.request("INFO", "", c.body));
        sipua::EventPtr event = next_event(*stack);
        ASSERT_TRUE(event) << c.body;
        // The layer keeps the bytes without making up a Content-Type for them.
        EXPECT_EQ(event->request->content_type, nullptr);
        EXPECT_EQ(body(*event->request), c.kept);
        // An empty body adds no entry to the list, so callers must check its size before reading
        // the first one.
        EXPECT_EQ(osip_list_size(&event->request->bodies), c.kept.empty() ? 0 : 1);
    }
    // The bytes past Content-Length are not the body's.
    std::string longer = call.request("INFO", "", "45");
    // 17 is the length of "Content-Length: 2". The datagram still carries "45", but it now
    // declares one byte, so "4" is kept.
    longer.replace(longer.find("Content-Length: 2"), 17, "Content-Length: 1");
    peer.send(longer);
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(body(*event->request), "4");
}

// The INVITE has CSeq 1, the INFO built but not sent takes 2, and the INFO sent has 3. A gap
// upwards is accepted, while the OPTIONS forced to 2 is below 3 and refused.
TEST_F(InDialogRequests, AStaleCSeqGets500AndAGoneDialog481) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    call.request("INFO");  // CSeq 2 is skipped
    peer.send(call.request("INFO"));
    ASSERT_TRUE(next_event(*stack));
    peer.send(call.request("OPTIONS", "", "", 2));  // below the last one
    EXPECT_TRUE(peer.wait_for_response(500));
    EXPECT_FALSE(next_event(*stack, 100ms));

    peer.send(call.request("BYE"));
    ASSERT_TRUE(peer.wait_for_response(200));
    // The BYE gives two events, CALL_MESSAGE_NEW and CALL_CLOSED. Both are taken here so that the
    // last check looks at what the late requests cause.
    next_event(*stack);
    next_event(*stack);
    for (const char *method : {"INVITE", "INFO", "BYE"}) {
        // The std::string makes this a comparison of text, not of pointers.
        peer.send(method == std::string("INVITE") ? call.invite() : call.request(method));
        EXPECT_TRUE(peer.wait_for_response(481)) << method << " in a closed dialog";
    }
    EXPECT_FALSE(next_event(*stack, 100ms));
}

TEST_F(InDialogRequests, OurRequestsFollowTheDialogAndOneOfAMethodAtATime) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    // Both arguments are wrong here, the did and the null pointer, and the null pointer decides
    // the result. With a valid pointer the same did gives NOT_FOUND.
    EXPECT_EQ(stack->call_build_info(invite->did + 100, nullptr), sipua::BAD_PARAMETER);
    osip_message_t *info = nullptr;
    EXPECT_EQ(stack->call_build_info(invite->did + 100, &info), sipua::NOT_FOUND);
    ASSERT_EQ(stack->call_build_info(invite->did, &info), 0);
    ASSERT_GT(stack->call_send_request(invite->did, info), 0);
    Received sent = peer.wait_for_request("INFO");
    ASSERT_TRUE(sent);
    EXPECT_EQ(call_id(*sent.message), "in-call");
    // In our own requests the roles turn round: the peer's tag is in To and the layer's tag, known
    // from its answers, is in From.
    EXPECT_EQ(to_tag(*sent.message), "peer" + std::to_string(peer.port()));
    EXPECT_EQ(
        header_text(*sent.message, "From").find(";tag=" + call.layer_tag()) != std::string::npos,
        true);
    const std::string first_cseq = cseq(*sent.message);

    // The peer's own INFO does not count as ours.
    peer.send(call.request("INFO"));
    ASSERT_TRUE(next_event(*stack));
    osip_message_t *second = nullptr;
    // Our INFO has no final answer yet, so a second one is refused. The limit is per method, which
    // is why the OPTIONS below can be built.
    EXPECT_EQ(stack->call_build_info(invite->did, &second), sipua::WRONG_STATE);
    ASSERT_EQ(stack->call_build_request(invite->did, "OPTIONS", &second), 0) << "another method";
    // The OPTIONS is not sent, so the test still owns the message and frees it.
    osip_message_free(second);

    peer.respond(sent, 200);
    sipua::EventPtr answered = next_event(*stack);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->type, sipua::EXOSIP_CALL_MESSAGE_ANSWERED);
    EXPECT_EQ(answered->did, invite->did);
    ASSERT_EQ(stack->call_build_info(invite->did, &second), 0);
    ASSERT_GT(stack->call_send_request(invite->did, second), 0);
    Received next = peer.wait_for_request("INFO");
    ASSERT_TRUE(next);
    // If the first INFO had CSeq n, the discarded OPTIONS took n + 1 and this INFO has n + 2. The
    // refused INFO build took no number, or the difference would be 3.
    EXPECT_EQ(atoi(cseq(*next.message).c_str()), atoi(first_cseq.c_str()) + 2)
        << "the OPTIONS built in between took a number";
}

TEST_F(InDialogRequests, TerminateWhileTheirReinviteIsUnansweredDeclinesItAndEndsTheCall) {
    sipua::EventPtr invite = establish();
    ASSERT_TRUE(invite);
    peer.send(call.invite(PeerCall::sdp()));
    sipua::EventPtr reinvite = next_event(*stack);
    ASSERT_TRUE(reinvite);
    ASSERT_EQ(reinvite->type, sipua::EXOSIP_CALL_REINVITE);
    // One call does two things: it gives the pending re-INVITE a final answer and sends a BYE for
    // the dialog, which the first ACK had already confirmed.
    ASSERT_EQ(stack->call_terminate(invite->cid, invite->did), 0);
    EXPECT_TRUE(peer.wait_for_response(603)) << "the re-INVITE is declined";
    Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye) << "and the confirmed call still ends";
    // The 603 needs its ACK and the BYE its 200 before both transactions can end, and
    // expect_released waits until the layer holds nothing.
    peer.send(call.failure_ack());
    peer.respond(bye, 200);
    expect_released(*stack, invite->cid);
}
