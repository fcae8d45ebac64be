#include "tests/unit/sipua/call_fixture.h"

namespace sip_test {

sipua::Timing fast_timing() {
    sipua::Timing timing;
    timing.t1_ms = 20;
    timing.t2_ms = 80;
    timing.t4_ms = 50;
    return timing;
}

IncomingCalls::IncomingCalls(const sipua::Timing &timing)
    : stack(listening_stack(timing)), call(peer, stack->listening_port(), "in-call") {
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

void expect_released(sipua::Stack &stack, int cid) {
    for (sipua::EventPtr event = next_event(stack, 3s); event; event = next_event(stack, 3s)) {
        if (event->type == sipua::EXOSIP_CALL_RELEASED) {
            EXPECT_EQ(event->cid, cid);
            EXPECT_EQ(event->tid, 0);
            const sipua::Stack::Counts counts = stack.counts();
            EXPECT_EQ(counts.calls, 0u);
            EXPECT_EQ(counts.dialogs, 0u);
            return;
        }
    }
    ADD_FAILURE() << "no CALL_RELEASED";
}

}  // namespace sip_test
