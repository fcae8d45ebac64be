// Requests from a peer outside dialogs: one MESSAGE_NEW each, their top Via fixed, answered
// once through the layer, retransmissions absorbed.
#include <gtest/gtest.h>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// From tag and CSeq number are fixed, so equal arguments give the same text byte for byte, which
// is how the tests make a retransmission. An empty to_tag leaves the parameter out, as in a
// request that opens something new, while a filled one claims an existing dialog.
std::string request(const std::string &method, const std::string &call, const std::string &via,
                    const std::string &to_tag = "") {
    return method +
           " sip:service@127.0.0.1 SIP/2.0\r\n"
           "Via: " +
           via +
           "\r\n"
           "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
           "To: <sip:service@127.0.0.1>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) +
           "\r\n"
           "Call-ID: " +
           call +
           "\r\n"
           "CSeq: 1 " +
           method +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

struct LayerAndPeer : ::testing::Test {
    // Members are built before this body runs, so the stack already listens and its port can be
    // given to the peer.
    LayerAndPeer() { peer.target(stack->listening_port()); }

    std::unique_ptr<sipua::Stack> stack = listening_stack();
    SipPeer peer;
};

using RequestsOutsideDialogs = LayerAndPeer;

}  // namespace

// The layer does not judge the method. Even the invented FROBNICATE reaches the consumer, who
// decides on the answer. The call and dialog ids stay 0, and the tid is the handle for answering.
TEST_F(RequestsOutsideDialogs, EachMethodGivesOneMessageNewWithItsTid) {
    for (const char *method : {"OPTIONS", "MESSAGE", "REGISTER", "PUBLISH", "FROBNICATE"}) {
        const std::string call = std::string("c-") + method;
        peer.send(request(method, call, peer.via()));
        sipua::EventPtr event = next_event(*stack);
        ASSERT_TRUE(event) << method;
        EXPECT_EQ(event->type, sipua::EXOSIP_MESSAGE_NEW) << method;
        EXPECT_STREQ(event->request->sip_method, method);
        EXPECT_EQ(call_id(*event->request), call);
        EXPECT_EQ(event->cid, 0);
        EXPECT_EQ(event->did, 0);
        // With a null message the layer builds a plain answer for the status by itself.
        EXPECT_EQ(stack->message_send_answer(event->tid, 200, nullptr), 0) << method;
        Received answer = peer.wait_for_response(200);
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(call_id(*answer.message), call);
        EXPECT_EQ(cseq(*answer.message), std::string("1 ") + method);
        // The request had no To tag, so this one was added by the layer, as SIP asks of an answer.
        EXPECT_FALSE(to_tag(*answer.message).empty());
        EXPECT_EQ(contact(*answer.message), "") << "answers outside dialogs carry no Contact";
    }
    EXPECT_FALSE(next_event(*stack, 200ms));
}

TEST_F(RequestsOutsideDialogs, TopViaCarriesTheRealSourceAndAnswersFollowIt) {
    const std::string port = std::to_string(peer.port());
    const struct {
        std::string via;
        std::string received;  // expected on the event's request
        std::string rport;
    } cases[] = {
        {peer.via(), "", ""},
        // A Via host that is not the source gets received=; the answer goes to the source.
        {"SIP/2.0/UDP 10.1.2.3:" + port + ";branch=" + peer.new_branch(), "127.0.0.1", ""},
        // A bare rport gets the source port, and the answer goes there, not to the Via port.
        {"SIP/2.0/UDP 127.0.0.1:9;rport;branch=" + peer.new_branch(), "", port},
        {"SIP/2.0/UDP phone.invalid:9;rport;branch=" + peer.new_branch(), "127.0.0.1", port},
        // A received the sender wrote itself is not taken for its source.
        {"SIP/2.0/UDP 127.0.0.1:" + port + ";received=10.9.9.9;branch=" + peer.new_branch(), "",
         ""},
        {"SIP/2.0/UDP 10.1.2.3:" + port + ";received=10.9.9.9;branch=" + peer.new_branch(),
         "127.0.0.1", ""},
        // Nor an rport value: the answer goes to the port the request came from.
        {"SIP/2.0/UDP 127.0.0.1:9;rport=9;branch=" + peer.new_branch(), "", port},
        // A maddr does not redirect the answer.
        {"SIP/2.0/UDP 127.0.0.1:" + port + ";maddr=127.0.0.77;branch=" + peer.new_branch(), "", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        // The counter gives each case its own Call-ID, and each Via has its own branch, so no case
        // is mistaken for a repeat of an earlier one.
        peer.send(request("OPTIONS", "via-" + std::to_string(++n), c.via));
        sipua::EventPtr event = next_event(*stack);
        ASSERT_TRUE(event) << c.via;
        // The request in the event is the corrected one: received appears when the Via host
        // differs from the source, and rport is filled when the sender included it.
        EXPECT_EQ(top_via_parameter(*event->request, "received"), c.received) << c.via;
        EXPECT_EQ(top_via_parameter(*event->request, "rport"), c.rport) << c.via;
        ASSERT_EQ(stack->message_send_answer(event->tid, 200, nullptr), 0);
        Received answer = peer.wait_for_response(200);
        ASSERT_TRUE(answer) << c.via;
        EXPECT_EQ(top_via_parameter(*answer.message, "received"), c.received);
    }
}

// A repeat must never reach the consumer. Before the answer it is swallowed in silence, and after
// it the stored answer goes out again, since the first may have been lost.
TEST_F(RequestsOutsideDialogs, RetransmissionsAreAbsorbedAndRepeatTheStoredAnswer) {
    // The second branch lacks RFC 3261's magic cookie: it is matched the older way.
    const std::string vias[] = {
        peer.via(),
        "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=old-style-1",
    };
    for (const std::string &via : vias) {
        const std::string options = request("OPTIONS", "again " + via, via);
        peer.send(options);
        sipua::EventPtr event = next_event(*stack);
        ASSERT_TRUE(event) << via;
        peer.send(options);  // before the answer: absorbed, nothing sent
        EXPECT_EQ(peer.count_arriving(200ms), 0) << via;
        ASSERT_EQ(stack->message_send_answer(event->tid, 200, nullptr), 0);
        Received first = peer.wait_for_response(200);
        ASSERT_TRUE(first) << via;

        for (int again = 0; again < 2; ++again) {  // after it: the same answer each time
            peer.send(options);
            Received repeated = peer.wait_for_response(200);
            ASSERT_TRUE(repeated) << via;
            // An equal To tag ties the repeated answer to the dialog side the first one named. A
            // different tag would look like another responder.
            EXPECT_EQ(to_tag(*repeated.message), to_tag(*first.message)) << via;
        }
        EXPECT_FALSE(next_event(*stack, 200ms)) << "a retransmission gives no second event";
        // The transaction still exists while its answer is kept, so a second final answer is a
        // matter of wrong state and not of an unknown tid.
        EXPECT_EQ(stack->message_send_answer(event->tid, 500, nullptr), sipua::WRONG_STATE);
    }
}

// Runs without the fixture because the stack needs a short T1 from the start. A stored answer is
// found by branch, sent-by and method together, and the test changes one of them at a time before
// it waits for the expiry.
TEST(StoredAnswers, MatchOnlyTheirRequestAndExpireAfter64T1) {
    sipua::Timing timing;
    timing.t1_ms = 20;  // the answer is kept 1.28 s
    std::unique_ptr<sipua::Stack> stack = listening_stack(timing);
    SipPeer peer;
    peer.target(stack->listening_port());
    const std::string branch = peer.new_branch();
    const std::string port = std::to_string(peer.port());
    // Put together by hand so that the branch can be used again with another sent-by, and the
    // sent-by with another branch.
    const std::string via = "SIP/2.0/UDP 127.0.0.1:" + port + ";branch=" + branch;
    peer.send(request("OPTIONS", "kept", via));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    ASSERT_EQ(stack->message_send_answer(event->tid, 200, nullptr), 0);
    ASSERT_TRUE(peer.wait_for_response(200));

    // What differs from the answered request in branch, sent-by or method is a new request.
    const struct {
        std::string method;
        std::string via;
    } others[] = {
        {"MESSAGE", via},
        {"OPTIONS", "SIP/2.0/UDP 127.0.0.1:" + port + ";branch=" + peer.new_branch()},
        {"OPTIONS", "SIP/2.0/UDP 127.0.0.3:" + port + ";branch=" + branch},
    };
    for (const auto &other : others) {
        // The Call-ID is the same in all these requests, so it cannot be what tells them apart.
        peer.send(request(other.method, "kept", other.via));
        sipua::EventPtr another = next_event(*stack);
        ASSERT_TRUE(another) << other.method << " " << other.via;
        EXPECT_NE(another->tid, event->tid);
        // Answered with 202 so that the wait below cannot be satisfied by the 200 stored for the
        // first request.
        ASSERT_EQ(stack->message_send_answer(another->tid, 202, nullptr), 0);
        ASSERT_TRUE(peer.wait_for_response(202));
    }

    // Until it expires a retransmission gets the stored answer; then it is new again.
    sipua::EventPtr renewed;
    // Polls because the moment of expiry is not known exactly. A hundred tries of up to 50 ms each
    // give about 5 s, well beyond the 1.28 s the answer is kept.
    for (int attempt = 0; attempt < 100 && !renewed; ++attempt) {
        peer.send(request("OPTIONS", "kept", via));
        renewed = next_event(*stack, 50ms);
        if (!renewed) {
            // No event means the request was taken as a repeat, and then the stored 200 must have
            // been sent. Neither of the two would mean a lost request.
            ASSERT_TRUE(peer.wait_for_response(200)) << "attempt " << attempt;
        }
    }
    ASSERT_TRUE(renewed) << "the stored answer never expired";
    EXPECT_EQ(renewed->type, sipua::EXOSIP_MESSAGE_NEW);
    // The same call gave an answer's state before the expiry. Now the old transaction is
    // forgotten, and the renewed request has its own tid.
    EXPECT_EQ(stack->message_send_answer(event->tid, 500, nullptr), sipua::NOT_FOUND)
        << "once expired, the old tid is unknown";
}

// A provisional answer leaves the transaction open, and the first final one closes it for both
// building and sending.
TEST_F(RequestsOutsideDialogs, AFinalAnswerIsGivenOnlyOnce) {
    peer.send(request("MESSAGE", "once", peer.via()));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);

    osip_message_t *ringing = nullptr;
    ASSERT_EQ(stack->message_build_answer(event->tid, 180, &ringing), 0);
    EXPECT_EQ(stack->message_send_answer(event->tid, 180, ringing), 0)
        << "provisional answers repeat";
    ASSERT_TRUE(peer.wait_for_response(180));

    osip_message_t *answer = nullptr;
    ASSERT_EQ(stack->message_build_answer(event->tid, 202, &answer), 0);
    ASSERT_EQ(stack->message_send_answer(event->tid, 202, answer), 0);
    Received accepted = peer.wait_for_response(202);
    ASSERT_TRUE(accepted);

    osip_message_t *again = nullptr;
    EXPECT_EQ(stack->message_build_answer(event->tid, 200, &again), sipua::WRONG_STATE);
    // A refused build leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(stack->message_send_answer(event->tid, 500, nullptr), sipua::WRONG_STATE);
    EXPECT_EQ(peer.count_arriving(300ms), 0) << "nothing is sent twice";
}

// Building and sending are checked side by side because they differ in one case: a 180 can be
// built, but not sent without a message.
TEST_F(RequestsOutsideDialogs, AnswerOperationsRefuseWhatTheyCannotAnswer) {
    peer.send(request("OPTIONS", "refusals", peer.via()));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    osip_message_t *answer = nullptr;
    const struct {
        // The first row uses a tid 1000 above the real one, which the stack has not given out. The
        // next two sit just outside the status range, at 99 and 700.
        int tid;
        int status;
        int build;  // message_build_answer's result
        int send;   // message_send_answer's result without a message
    } cases[] = {
        {event->tid + 1000, 200, sipua::NOT_FOUND, sipua::NOT_FOUND},
        {event->tid, 99, sipua::BAD_PARAMETER, sipua::BAD_PARAMETER},
        {event->tid, 700, sipua::BAD_PARAMETER, sipua::BAD_PARAMETER},
        // A provisional answer must be built first: there is nothing plain to send.
        {event->tid, 180, sipua::OK, sipua::BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stack->message_build_answer(c.tid, c.status, &answer), c.build) << c.status;
        osip_message_free(answer);
        // Cleared after freeing, so that a case whose build is refused does not free the previous
        // answer a second time.
        answer = nullptr;
        EXPECT_EQ(stack->message_send_answer(c.tid, c.status, nullptr), c.send) << c.status;
    }
    // Neither the refused sends nor the 180 that was built and then freed may have put anything on
    // the wire.
    EXPECT_EQ(peer.count_arriving(200ms), 0);
}

// These requests make sense within a dialog or, for CANCEL, for a pending request. The layer
// refuses them with 481 on its own, whether the To tag is missing or names a dialog it does not
// know.
TEST_F(RequestsOutsideDialogs, RequestsThatNeedADialogGet481WithoutEvent) {
    const struct {
        const char *method;
        const char *to_tag;
    } cases[] = {
        {"BYE", ""}, {"BYE", "nodialog"}, {"INFO", ""}, {"CANCEL", ""}, {"SUBSCRIBE", "nodialog"}};
    int n = 0;
    for (const auto &c : cases) {
        peer.send(request(c.method, "nodialog-" + std::to_string(++n), peer.via(), c.to_tag));
        Received answer = peer.wait_for_response(481);
        ASSERT_TRUE(answer) << c.method;
        EXPECT_EQ(cseq(*answer.message), std::string("1 ") + c.method);
    }
    // SIP never answers an ACK, so even one that matches nothing must not get the 481 the others
    // received.
    peer.send(request("ACK", "stray-ack", peer.via(), "nodialog"));
    EXPECT_EQ(peer.count_arriving(200ms), 0) << "a stray ACK is dropped";
    EXPECT_FALSE(next_event(*stack, 100ms));
}

// Answers come about in two ways, and both must carry the name: the 200 the consumer asks for, and
// the 481 the layer sends without it.
TEST_F(RequestsOutsideDialogs, TheUserAgentIsOnAnswersBuiltAfterItIsSet) {
    stack->set_user_agent("vorn-test/1");
    peer.send(request("OPTIONS", "agent", peer.via()));
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    ASSERT_EQ(stack->message_send_answer(event->tid, 200, nullptr), 0);
    Received answer = peer.wait_for_response(200);
    ASSERT_TRUE(answer);
    EXPECT_EQ(header_text(*answer.message, "User-Agent"), "vorn-test/1");

    peer.send(request("BYE", "agent-481", peer.via()));
    Received refused = peer.wait_for_response(481);
    ASSERT_TRUE(refused);
    EXPECT_EQ(header_text(*refused.message, "User-Agent"), "vorn-test/1");
}

// Fills a UDP datagram over IPv4 to its last byte. A receive buffer even slightly too small would
// cut the body, and the comparison at the end would show it.
TEST_F(RequestsOutsideDialogs, AMessageAsLargeAsADatagramCarriesIsTakenWhole) {
    // 65,535 bytes with the IP and UDP headers: 65,507 bytes of SIP.
    const size_t datagram = 65535 - 20 - 8;
    // Content-Length holds five zeros as a placeholder. The body's size depends on the head's, so
    // the head must have its final length before the number is known.
    const std::string head = "MESSAGE sip:service@127.0.0.1 SIP/2.0\r\nVia: " + peer.via() +
                             "\r\nFrom: <sip:alice@127.0.0.1>;tag=a1\r\n"
                             "To: <sip:service@127.0.0.1>\r\nCall-ID: large\r\n"
                             "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 00000\r\n\r\n";
    const std::string text(datagram - head.size(), 'x');
    std::string message = head + text;
    const std::string length = std::to_string(text.size());
    // The number is padded to five digits, so replacing the zeros does not shift the total. With a
    // head of 307 bytes, for example, the body has 65,200 and the field reads 65200.
    message.replace(message.find("00000"), 5, std::string(5 - length.size(), '0') + length);
    // One byte more would not fit into a datagram and one less would miss the limit, so the size
    // is checked before sending.
    ASSERT_EQ(message.size(), datagram);
    peer.send(message);
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_MESSAGE_NEW);
    EXPECT_EQ(body(*event->request), text);
}
