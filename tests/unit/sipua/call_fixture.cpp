/*
 * Drives a listening stack through call set-up from either side, with a raw peer as the other
 * party. IncomingCalls has the peer send the INVITE and the stack answer it; OutgoingCalls has the
 * stack place the call and the peer answer. In both, establish runs the exchange up to the ACK and
 * returns null if an early step fails. The order of the steps matters, since each one waits for
 * what the step before it set off.
 */
#include "tests/unit/sipua/call_fixture.h"

namespace sip_test {

// `call` is built from `peer` and `stack`, so the class must declare those two first: members are
// initialised in declaration order, whatever this list says.
IncomingCalls::IncomingCalls(const sipua::Timing &timing)
    : timing(timing),
      stack(listening_stack(timing)),
      call(peer, stack->listening_port(), "in-call") {
    peer.target(stack->listening_port());
}

sipua::EventPtr IncomingCalls::start_call(const std::string &headers) {
    peer.send(call.invite(PeerCall::sdp(), headers));
    EXPECT_TRUE(peer.wait_for_response(100));
    Received provisional = peer.wait_for_response(101);
    EXPECT_TRUE(provisional);
    if (provisional) {
        call.learn(provisional);
    }
    sipua::EventPtr event = next_event(*stack);
    EXPECT_TRUE(event && event->type == sipua::EXOSIP_CALL_INVITE);
    return event;
}

Received IncomingCalls::answer(int tid) {
    osip_message_t *ok = nullptr;
    EXPECT_EQ(stack->call_build_answer(tid, 200, &ok), 0);
    if (ok == nullptr) {
        return {};
    }
    const std::string sdp = PeerCall::sdp(42000);
    osip_message_set_body(ok, sdp.c_str(), sdp.size());
    osip_message_set_content_type(ok, "application/sdp");
    EXPECT_EQ(stack->call_send_answer(tid, 200, ok), 0);
    Received received = peer.wait_for_response(200);
    if (received) {
        call.learn(received);
    }
    return received;
}

// Returns the INVITE's event, whose tid the answer used; a missing ACK is recorded as a failure
// but does not make the result null.
sipua::EventPtr IncomingCalls::establish() {
    sipua::EventPtr invite = start_call();
    if (!invite || !answer(invite->tid)) {
        return nullptr;
    }
    peer.send(call.ack());
    sipua::EventPtr ack = next_event(*stack);
    EXPECT_TRUE(ack && ack->type == sipua::EXOSIP_CALL_ACK);
    return invite;
}

OutgoingCalls::OutgoingCalls(const sipua::Timing &timing)
    : timing(timing), stack(listening_stack(timing)) {}

// A null `to` means the fixture's own peer. The call's cid is kept in the member, where
// expect_event compares it with the event it gets, so only the latest call can be checked that
// way.
Received OutgoingCalls::place_call(SipPeer *to) {
    SipPeer &callee = to == nullptr ? peer : *to;
    callee.count_arriving(0ms);  // drops the retransmissions earlier calls left queued
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(callee.port());
    osip_message_t *invite = nullptr;
    EXPECT_EQ(stack->call_build_initial_invite(&invite, uri.c_str(), "<sip:alice@127.0.0.1>",
                                               nullptr, "call"),
              0);
    if (invite == nullptr) {
        return {};
    }
    const std::string sdp = PeerCall::sdp(41000);
    osip_message_set_body(invite, sdp.c_str(), sdp.size());
    osip_message_set_content_type(invite, "application/sdp");
    cid = stack->call_send_initial_invite(invite);
    EXPECT_GT(cid, 0);
    return callee.wait_for_request("INVITE");
}

sipua::EventPtr OutgoingCalls::expect_event(int type) {
    sipua::EventPtr event = next_event(*stack);
    EXPECT_TRUE(event) << sipua::event_type_name(type);
    if (event) {
        EXPECT_STREQ(sipua::event_type_name(event->type), sipua::event_type_name(type));
        EXPECT_EQ(event->cid, cid);
    }
    return event;
}

// `invite` is assigned before the first check and stays set when a later step returns null, so the
// caller can still read the request.
sipua::EventPtr OutgoingCalls::establish(Received *invite) {
    *invite = place_call();
    if (!*invite) {
        return nullptr;
    }
    peer.respond(*invite, 200, peer.contact_header(), PeerCall::sdp());
    sipua::EventPtr answered = expect_event(sipua::EXOSIP_CALL_ANSWERED);
    osip_message_t *ack = nullptr;
    if (!answered || stack->call_build_ack(answered->did, &ack) != 0) {
        return nullptr;
    }
    EXPECT_EQ(stack->call_send_ack(answered->did, ack), 0);
    EXPECT_TRUE(peer.wait_for_request("ACK"));
    return answered;
}

void expect_released(sipua::Stack &stack, int cid) {
    // Other events are passed over. The three seconds apply to each wait, not to the whole loop.
    for (sipua::EventPtr event = next_event(stack, 3s); event; event = next_event(stack, 3s)) {
        if (event->type == sipua::EXOSIP_CALL_RELEASED) {
            EXPECT_EQ(event->cid, cid);
            EXPECT_EQ(event->tid, 0);
            // The counts cover the whole stack, so the checks hold only if the released call was
            // its last.
            const sipua::Stack::Counts counts = stack.counts();
            EXPECT_EQ(counts.calls, 0u);
            EXPECT_EQ(counts.dialogs, 0u);
            return;
        }
    }
    ADD_FAILURE() << "no CALL_RELEASED";
}

}  // namespace sip_test
