// Incoming subscriptions: IN_SUBSCRIPTION_NEW with its dialog, answered by the caller.
#include <gtest/gtest.h>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// Sends SUBSCRIBE requests from a peer to a listening stack and watches both ends: the responses
// that reach the peer and the events the stack raises. The event carries the tid that the answer
// calls need, so a test takes the event before it answers. An answer is either built with
// insubscription_build_answer and then sent, or, for a refusal, sent with a null message. Here
// call becomes the Call-ID, and with_contact set to false leaves the Contact header out.
std::string subscribe(SipPeer &peer, const std::string &call, bool with_contact = true) {
    return "SUBSCRIBE sip:bob@127.0.0.1 SIP/2.0\r\n"
           "Via: " +
           peer.via() +
           "\r\n"
           "From: <sip:alice@127.0.0.1>;tag=s1\r\n"
           "To: <sip:bob@127.0.0.1>\r\n"
           "Call-ID: " +
           call +
           "\r\n"
           "CSeq: 7 SUBSCRIBE\r\n" +
           (with_contact ? "Contact: <sip:alice@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n"
                         : "") +
           "Event: presence\r\nExpires: 600\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

struct Subscriptions : ::testing::Test {
    // Members are initialised before this body runs, so the stack already has its port when the
    // peer is aimed at it.
    Subscriptions() { peer.target(stack->listening_port()); }

    std::unique_ptr<sipua::Stack> stack = listening_stack();
    SipPeer peer;
};

}  // namespace

TEST_F(Subscriptions, ASubscribeOpensADialogAndItsRefusalReachesThePeer) {
    peer.send(subscribe(peer, "sub-1"));
    Received provisional = peer.wait_for_response(101);
    ASSERT_TRUE(provisional);
    // Kept to compare with the refusal below: both responses must carry the same To tag, as they
    // belong to one dialog.
    const std::string tag = to_tag(*provisional.message);
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(contact(*provisional.message),
              "sip:bob@127.0.0.1:" + std::to_string(stack->listening_port()));

    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_IN_SUBSCRIPTION_NEW);
    // The subscription has a dialog but no call, hence a cid of 0 beside a positive did.
    EXPECT_EQ(event->cid, 0);
    EXPECT_GT(event->did, 0);
    EXPECT_STREQ(event->request->sip_method, "SUBSCRIBE");
    EXPECT_EQ(stack->counts().dialogs, 1u);
    // The wrong kind of answer must leave the subscription untouched: the build and send below
    // still succeed with the same tid.
    EXPECT_EQ(stack->message_send_answer(event->tid, 200, nullptr), sipua::NOT_FOUND)
        << "a subscription is answered as one";

    osip_message_t *answer = nullptr;
    ASSERT_EQ(stack->insubscription_build_answer(event->tid, 501, &answer), 0);
    ASSERT_EQ(stack->insubscription_send_answer(event->tid, 501, answer), 0);
    Received refused = peer.wait_for_response(501);
    ASSERT_TRUE(refused);
    EXPECT_EQ(to_tag(*refused.message), tag);
    EXPECT_EQ(contact(*refused.message), "");
    EXPECT_EQ(stack->counts().dialogs, 0u) << "a refused subscription has no dialog";
    // The refusal took the dialog with it, so the tid is no longer known. After an accepted
    // subscription the same late call gives WRONG_STATE instead.
    EXPECT_EQ(stack->insubscription_send_answer(event->tid, 501, nullptr), sipua::NOT_FOUND);
    EXPECT_EQ(peer.count_arriving(200ms), 0);
}

TEST_F(Subscriptions, WithOption6The101IsBuiltButNotSent) {
    const int on = 1;
    // Set before the SUBSCRIBE goes out, since the 101 is otherwise sent without any call from the
    // test.
    ASSERT_EQ(stack->set_option(sipua::OPT_DONT_SEND_101, &on), 0);
    peer.send(subscribe(peer, "sub-quiet"));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    // The event has been raised by now, so the request was handled and the silence is not just a
    // slow stack.
    EXPECT_EQ(peer.count_arriving(200ms), 0);
    // With a null message the stack makes the refusal itself, and it must still carry a To tag
    // although no 101 was sent.
    ASSERT_EQ(stack->insubscription_send_answer(event->tid, 489, nullptr), 0);
    Received refused = peer.wait_for_response(489);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(to_tag(*refused.message).empty());
}

TEST_F(Subscriptions, AnswersAreRefusedOnceFinalOrWithoutTheirMessage) {
    peer.send(subscribe(peer, "sub-twice"));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    ASSERT_TRUE(peer.wait_for_response(101));
    // This error does not use up the transaction: the 202 below is built and sent with the same
    // tid.
    EXPECT_EQ(stack->insubscription_send_answer(event->tid, 200, nullptr), sipua::BAD_PARAMETER)
        << "a 2xx is built by the caller";
    osip_message_t *accepted = nullptr;
    ASSERT_EQ(stack->insubscription_build_answer(event->tid, 202, &accepted), 0);
    EXPECT_NE(contact(*accepted), "");
    ASSERT_EQ(stack->insubscription_send_answer(event->tid, 202, accepted), 0);
    ASSERT_TRUE(peer.wait_for_response(202));
    // The 202 was final, so both sending and building a second answer fail, and nothing more
    // reaches the peer.
    EXPECT_EQ(stack->insubscription_send_answer(event->tid, 500, nullptr), sipua::WRONG_STATE);
    osip_message_t *again = nullptr;
    EXPECT_EQ(stack->insubscription_build_answer(event->tid, 500, &again), sipua::WRONG_STATE);
    EXPECT_EQ(peer.count_arriving(200ms), 0);
}

TEST_F(Subscriptions, ASubscribeWithoutContactGets400AndNoEvent) {
    peer.send(subscribe(peer, "sub-nocontact", false));
    ASSERT_TRUE(peer.wait_for_response(400));
    // The 400 has already arrived, so the request is dealt with before the 200 ms wait for an
    // event begins.
    EXPECT_FALSE(next_event(*stack, 200ms));
    EXPECT_EQ(stack->counts().dialogs, 0u);
}
