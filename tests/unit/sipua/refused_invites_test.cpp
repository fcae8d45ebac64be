// An initial INVITE refused before any answer with a To tag but the layer's own 101 leaves
// nothing behind but its transaction, and that goes with the ACK; under more load than the
// consumer takes, requests that waited too long in the intake are dropped.
#include <gtest/gtest.h>

#include <thread>

#include "tests/fixtures/wait.h"
#include "tests/unit/sipua/call_fixture.h"

using namespace sip_test;

TEST_F(FastIncomingCalls, ARefusedInviteKeepsNoCallOrDialogAndItsTransactionEndsAtTheAck) {
    for (int status : {407, 486, 302}) {
        sipua::EventPtr invite = start_call();
        ASSERT_TRUE(invite) << status;
        ASSERT_EQ(stack->call_send_answer(invite->tid, status, nullptr), 0) << status;
        ASSERT_TRUE(peer.wait_for_response(status)) << status;
        sipua::EventPtr released = next_event(*stack);
        ASSERT_TRUE(released) << status;
        EXPECT_EQ(released->type, sipua::EXOSIP_CALL_RELEASED) << "no CALL_CLOSED: " << status;
        EXPECT_EQ(released->cid, invite->cid);
        EXPECT_EQ(stack->counts().calls, 0u) << status;
        EXPECT_EQ(stack->counts().dialogs, 0u) << status;

        // Until the ACK the transaction repeats its answer for the INVITE's retransmissions.
        peer.send(call.last_invite());
        EXPECT_TRUE(peer.wait_for_response(status)) << status;
        osip_message_t *late = nullptr;
        EXPECT_EQ(stack->call_build_answer(invite->tid, 200, &late), sipua::WRONG_STATE);
        peer.send(call.failure_ack());
        EXPECT_TRUE(wait_until([&] { return stack->counts().transactions == 0; }, 2s)) << status;
        peer.send(call.failure_ack());
        peer.drain();
        EXPECT_EQ(peer.count_arriving(silence_window(timing)), 0) << "a repeated ACK is absorbed";
        EXPECT_FALSE(next_event(*stack, 50ms)) << status;
        call = PeerCall(peer, stack->listening_port(), "refused-" + std::to_string(status));
    }
}

TEST_F(FastIncomingCalls, RequestsThatWaitedLongerThanT1ForTheConsumerAreDropped) {
    // The events the layer hands over without waiting for its consumer, then one more.
    const int handed_over = 16;
    for (int n = 0; n <= handed_over; ++n) {
        peer.send("OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: " + peer.via() +
                  "\r\nFrom: <sip:alice@127.0.0.1>;tag=w\r\nTo: <sip:bob@127.0.0.1>\r\n"
                  "Call-ID: waiting-" +
                  std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    }
    ASSERT_TRUE(wait_until([&] { return stack->intake_counts().waiting == 1; }, 2s));
    // Longer than T1 (20 ms) in the queue: the consumer then gets only what was handed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * timing.t1_ms));
    int events = 0;
    while (sipua::EventPtr event = next_event(*stack, 100ms)) {
        EXPECT_NE(call_id(*event->request), "waiting-" + std::to_string(handed_over));
        ++events;
    }
    EXPECT_EQ(events, handed_over);
    EXPECT_EQ(stack->intake_counts().dropped_stale, 1u);
    EXPECT_EQ(stack->intake_counts().waiting, 0u);
}
