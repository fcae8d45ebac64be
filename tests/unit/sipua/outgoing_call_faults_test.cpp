// Calls we place whose peer misbehaves: it vanishes while our INVITE waits, or it sends
// answers that cannot be our INVITE's.
#include <gtest/gtest.h>

#include "tests/unit/sipua/call_fixture.h"

using namespace sip_test;

// The failure has to come from the layer's own clock here. The 180 lets the CANCEL leave, the peer
// answers neither request, and the event that ends the call therefore carries no response.
TEST_F(OutgoingCalls, AnInviteWhoseCancelGoesUnansweredEndsAfterTheCancelTimesOut) {
    // The peer sent a provisional answer, then vanished: neither the CANCEL nor the INVITE
    // gets a final answer, and the call must still end (64 × T1 = 1.28 s after the CANCEL).
    Received invite = place_call();
    ASSERT_TRUE(invite);
    peer.respond(invite, 180, peer.contact_header());
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_RINGING));
    // The dialog id is 0 because the call is still unanswered, so ending it means a CANCEL and not
    // a BYE.
    ASSERT_EQ(stack->call_terminate(cid, 0), 0);
    ASSERT_TRUE(peer.wait_for_request("CANCEL"));
    sipua::EventPtr failed = next_event(*stack, 4s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, sipua::EXOSIP_CALL_REQUESTFAILURE);
    EXPECT_EQ(failed->cid, cid);
    EXPECT_EQ(failed->response, nullptr);
    expect_released(*stack, cid);
    // Both the INVITE's and the CANCEL's transaction must be gone, since a peer that vanished will
    // never send anything to finish them.
    EXPECT_EQ(stack->counts().transactions, 0u);
}

// The same silence inside an established dialog. The layer cancels the re-INVITE by itself at the
// limit, and its failure must leave the dialog usable, because one INVITE of ours may be pending
// at a time.
TEST_F(OutgoingCalls, AReinviteWhosePeerVanishedEndsAndFreesTheDialogForTheNext) {
    sipua::Timing timing = fast_timing();
    timing.unanswered_invite_ms = 300;
    // The fixture's stack is replaced before the call is set up, so that both the call and the
    // re-INVITE run under the 300 ms limit.
    stack = listening_stack(timing);
    Received invite;
    sipua::EventPtr answered = establish(&invite);
    ASSERT_TRUE(answered);

    osip_message_t *reinvite = nullptr;
    ASSERT_EQ(stack->call_build_request(answered->did, "INVITE", &reinvite), 0);
    const int tid = stack->call_send_request(answered->did, reinvite);
    ASSERT_GT(tid, 0);
    Received sent = peer.wait_for_request("INVITE");
    ASSERT_TRUE(sent);
    // The 100 is what allows a CANCEL at all. Without a provisional answer the CANCEL would be
    // held back.
    peer.respond(sent, 100);
    ASSERT_TRUE(expect_event(sipua::EXOSIP_CALL_PROCEEDING));
    EXPECT_TRUE(peer.wait_for_request("CANCEL", 2s)) << "cancelled at the limit";
    sipua::EventPtr failed = next_event(*stack, 4s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, sipua::EXOSIP_CALL_REQUESTFAILURE);
    EXPECT_EQ(failed->tid, tid);
    EXPECT_EQ(failed->did, answered->did);
    EXPECT_EQ(failed->response, nullptr);
    osip_message_t *next = nullptr;
    // Building is enough to show the dialog is free. This INVITE is never sent, so it stays the
    // test's to free.
    EXPECT_EQ(stack->call_build_request(answered->did, "INVITE", &next), 0)
        << "no INVITE of ours is pending any more";
    osip_message_free(next);
}

// Three forged 200s must pass without an event, and the genuine one must still be taken
// afterwards.
TEST_F(OutgoingCalls, AnAnswerThatCannotBeTheInvitesIsDropped) {
    Received invite = place_call();
    ASSERT_TRUE(invite);
    const struct {
        const char *what;
        void (*change)(osip_message_t *request);
    } cases[] = {
        {"another Call-ID",
         [](osip_message_t *request) {
             // The message owns its strings and frees them itself, so the old value is released
             // and the new one allocated with osip's own functions.
             osip_free(request->call_id->number);
             request->call_id->number = osip_strdup("another-call");
         }},
        {"another From tag",
         [](osip_message_t *request) {
             osip_generic_param_t *tag = nullptr;
             osip_from_get_tag(request->from, &tag);
             osip_free(tag->gvalue);
             tag->gvalue = osip_strdup("another-tag");
         }},
    };
    for (const auto &c : cases) {
        Received changed;
        osip_message_t *copy = nullptr;
        // A copy is changed because the untouched INVITE is still needed for the genuine answer at
        // the end.
        osip_message_clone(invite.message.get(), &copy);
        changed.message.reset(copy);
        changed.source = invite.source;
        c.change(copy);
        peer.respond(changed, 200, peer.contact_header(), PeerCall::sdp());
        EXPECT_FALSE(next_event(*stack, 200ms)) << c.what;
    }
    const osip_message_t &request = *invite.message;
    // Written by hand from the INVITE's own headers, whose To has no tag yet. Everything else
    // matches the INVITE, so the missing tag is the sole reason to drop it.
    const std::string untagged = "SIP/2.0 200 OK\r\nVia: " + header_text(request, "Via") +
                                 "\r\nFrom: " + header_text(request, "From") +
                                 "\r\nTo: " + header_text(request, "To") +
                                 "\r\nCall-ID: " + call_id(request) + "\r\nCSeq: " + cseq(request) +
                                 "\r\n" + peer.contact_header() + "Content-Length: 0\r\n\r\n";
    peer.send_to(untagged, invite.source);
    EXPECT_FALSE(next_event(*stack, 200ms)) << "a 2xx without To tag confirms no dialog";
    // The dropped answers must not have ended the INVITE's transaction, or this 200 would give no
    // event.
    peer.respond(invite, 200, peer.contact_header(), PeerCall::sdp());
    sipua::EventPtr answered = expect_event(sipua::EXOSIP_CALL_ANSWERED);
    ASSERT_TRUE(answered);
    EXPECT_EQ(call_id(*answered->response), call_id(*invite.message));
}
