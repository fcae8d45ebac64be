// Requests of ours outside dialogs: what goes on the wire, and the events their answers give.
#include <gtest/gtest.h>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// Holds one stack and one peer on the loopback address. A test that needs other timers or options
// changes the stack before it calls send_message, which reads it afresh each time.
struct OutgoingRequests : ::testing::Test {
    // Sends a MESSAGE to `peer` and returns what `receiver` (the peer or the route) received.
    Received send_message(SipPeer &receiver, const char *route = nullptr) {
        osip_message_t *message = nullptr;
        const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(peer.port());
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns one.
        EXPECT_EQ(stack->message_build_request(&message, "MESSAGE", uri.c_str(),
                                               "<sip:alice@127.0.0.1>", route),
                  0);
        osip_message_set_body(message, "hello", 5);
        osip_message_set_content_type(message, "text/plain");
        // Noted before sending, since the message belongs to the stack once it has been passed on
        // and must not be read after that.
        sent_call_id = call_id(*message);
        EXPECT_EQ(stack->message_send_request(message), 0);
        return receiver.wait_for_request("MESSAGE");
    }

    std::unique_ptr<sipua::Stack> stack = listening_stack();
    SipPeer peer;
    std::string sent_call_id;
};

}  // namespace

// Checks the headers the layer adds on its own, then that the event for the answer carries both
// the request and the response.
TEST_F(OutgoingRequests, AMessageGoesOutAsBuiltAndItsAnswerGivesMessageAnswered) {
    stack->set_user_agent("vorn-test/1");
    Received message = send_message(peer);
    ASSERT_TRUE(message);
    const std::string layer_port = std::to_string(stack->listening_port());
    // Searching with rfind from position 0 tests for a prefix. What follows the z9hG4bK cookie
    // differs from request to request and is left open.
    EXPECT_EQ(header_text(*message.message, "Via")
                  .rfind("SIP/2.0/UDP 127.0.0.1:" + layer_port + ";branch=z9hG4bK", 0),
              0u)
        << header_text(*message.message, "Via");
    EXPECT_EQ(cseq(*message.message), "20 MESSAGE");
    EXPECT_EQ(header_text(*message.message, "Max-Forwards"), "70");
    EXPECT_EQ(header_text(*message.message, "User-Agent"), "vorn-test/1");
    EXPECT_EQ(call_id(*message.message), sent_call_id);
    EXPECT_EQ(sent_call_id.find_first_not_of("0123456789"), std::string::npos) << sent_call_id;
    // A MESSAGE sets up no dialog, so it has no Contact to offer for later requests.
    EXPECT_EQ(contact(*message.message), "");
    EXPECT_EQ(body(*message.message), "hello");
    EXPECT_NE(header_text(*message.message, "From").find(";tag="), std::string::npos);

    peer.respond(message, 200);
    sipua::EventPtr event = next_event(*stack);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_MESSAGE_ANSWERED);
    EXPECT_GT(event->tid, 0);
    ASSERT_TRUE(event->request);
    EXPECT_EQ(call_id(*event->request), sent_call_id);
    ASSERT_TRUE(event->response);
    EXPECT_EQ(event->response->status_code, 200);
}

// The class of the status picks the event. Answers and events are paired by position, so 100 then
// 200 must give PROCEEDING then ANSWERED on one request.
TEST_F(OutgoingRequests, EachKindOfAnswerGivesItsEvent) {
    const struct {
        std::vector<int> answers;
        std::vector<int> events;
    } cases[] = {
        {{100, 200}, {sipua::EXOSIP_MESSAGE_PROCEEDING, sipua::EXOSIP_MESSAGE_ANSWERED}},
        {{302}, {sipua::EXOSIP_MESSAGE_REDIRECTED}},
        {{404}, {sipua::EXOSIP_MESSAGE_REQUESTFAILURE}},
        {{503}, {sipua::EXOSIP_MESSAGE_SERVERFAILURE}},
        {{603}, {sipua::EXOSIP_MESSAGE_GLOBALFAILURE}},
    };
    for (const auto &c : cases) {
        Received message = send_message(peer);
        ASSERT_TRUE(message);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            peer.respond(message, c.answers[i]);
            sipua::EventPtr event = next_event(*stack);
            ASSERT_TRUE(event) << c.answers[i];
            EXPECT_EQ(event->type, c.events[i]) << c.answers[i];
            EXPECT_EQ(event->response->status_code, c.answers[i]);
        }
        // The peer repeats a final answer when it sees the request again, and the consumer must
        // not be told twice.
        peer.respond(message, c.answers.back());  // a retransmitted final answer: absorbed
        EXPECT_FALSE(next_event(*stack, 100ms));
    }
}

// Timer F is 64 × T1, so lowering T1 to 25 ms brings the limit down to 1.6 s and the 3 s wait
// below covers it.
TEST_F(OutgoingRequests, NoAnswerBeforeTimerFGivesRequestFailureWithoutResponse) {
    sipua::Timing fast;
    fast.t1_ms = 25;  // timer F after 1.6 s
    fast.t4_ms = 100;
    stack = listening_stack(fast);
    ASSERT_TRUE(send_message(peer));
    // Over UDP the request is repeated for the first time after T1, here 25 ms, so at least one
    // copy must arrive in this window.
    EXPECT_GE(peer.count_arriving(repeats_within(fast, 1)), 1) << "retransmitted while unanswered";
    sipua::EventPtr event = next_event(*stack, 3s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, sipua::EXOSIP_MESSAGE_REQUESTFAILURE);
    EXPECT_EQ(event->response, nullptr);
    EXPECT_EQ(call_id(*event->request), sent_call_id);
    EXPECT_EQ(stack->counts().transactions, 0u) << "the transaction is gone with its timer";
}

// The proxy listens on another loopback address than the peer, so which of the two receives the
// request shows where the layer sent it.
TEST_F(OutgoingRequests, ALooseRouteTakesTheRequestTheRequestUriOtherwise) {
    SipPeer proxy("127.0.0.2");
    const std::string loose = "<sip:127.0.0.2:" + std::to_string(proxy.port()) + ";lr>";
    Received at_proxy = send_message(proxy, loose.c_str());
    ASSERT_TRUE(at_proxy);
    EXPECT_EQ(header_text(*at_proxy.message, "Route"), loose);
    EXPECT_FALSE(peer.wait_for_any(200ms)) << "the Request-URI's host saw the request";

    const std::string strict = "<sip:127.0.0.2:" + std::to_string(proxy.port()) + ">";
    // Without lr the request goes to the host in the Request-URI, so the helper now waits at the
    // peer.
    EXPECT_TRUE(send_message(peer, strict.c_str())) << "a route without lr is not followed";
}

// Each row spoils one argument. The last is well formed, but an INVITE belongs to a call and has
// its own build function.
TEST_F(OutgoingRequests, BuildRefusesWhatItCannotBuild) {
    const struct {
        const char *method;
        const char *to;
        const char *from;
    } cases[] = {
        {"", "sip:bob@127.0.0.1", "sip:alice@127.0.0.1"},
        {"MESSAGE", "", "sip:alice@127.0.0.1"},
        {"MESSAGE", "sip:bob@127.0.0.1", ""},
        {"MESSAGE", nullptr, "sip:alice@127.0.0.1"},
        {"MESSAGE", "<<not a uri", "sip:alice@127.0.0.1"},
        {"MESSAGE", "sip:bob@127.0.0.1", "<<not a uri"},
        {"INVITE", "sip:bob@127.0.0.1", "sip:alice@127.0.0.1"},
    };
    for (const auto &c : cases) {
        // A marker that is not null, so the check below proves that a refused build sets the
        // pointer to null itself. It is never dereferenced or freed.
        osip_message_t *request = reinterpret_cast<osip_message_t *>(1);
        EXPECT_EQ(stack->message_build_request(&request, c.method, c.to, c.from, nullptr),
                  sipua::BAD_PARAMETER)
            << c.method << " " << (c.to ? c.to : "null") << " " << (c.from ? c.from : "null");
        EXPECT_EQ(request, nullptr);
    }
    EXPECT_EQ(stack->message_send_request(nullptr), sipua::BAD_PARAMETER);
}

// Two options are switched on in turn: the first adds an empty rport to our Via, the second lets
// the layer take its outside address from what a peer writes into that Via.
TEST_F(OutgoingRequests, RportAndLearnedAddressShapeLaterVias) {
    const int on = 1;
    ASSERT_EQ(stack->set_option(sipua::OPT_USE_RPORT, &on), 0);
    Received first = send_message(peer);
    ASSERT_TRUE(first);
    EXPECT_NE(header_text(*first.message, "Via").find(";rport"), std::string::npos);

    // Without option 2 the answer's received/rport change nothing.
    std::string via = header_text(*first.message, "Via");
    peer.respond(first, 200);
    ASSERT_TRUE(next_event(*stack));

    ASSERT_EQ(stack->set_option(sipua::OPT_UDP_LEARN_PORT, &on), 0);
    Received second = send_message(peer);
    ASSERT_TRUE(second);
    // Received is for the receiver of a request to fill in, so our own Via must leave without it.
    EXPECT_EQ(top_via_parameter(*second.message, "received"), "");
    // The peer reports the address it saw (as a NAT would rewrite it).
    auto *top = static_cast<osip_via_t *>(osip_list_get(&second.message->vias, 0));
    // The Via takes over the string and frees it with the message, so it gets an allocated copy
    // and not a literal. The change is made in the peer's copy of the request, from which its
    // answer takes the Via.
    osip_via_set_received(top, osip_strdup("127.0.0.9"));
    osip_generic_param_t *rport = nullptr;
    osip_via_param_get_byname(top, const_cast<char *>("rport"), &rport);
    // The next line writes through this pointer, so a Via without rport has to stop the test here.
    ASSERT_NE(rport, nullptr);
    rport->gvalue = osip_strdup("4444");
    peer.respond(second, 200);
    ASSERT_TRUE(next_event(*stack));

    Received third = send_message(peer);
    ASSERT_TRUE(third);
    EXPECT_EQ(header_text(*third.message, "Via").rfind("SIP/2.0/UDP 127.0.0.9:4444;", 0), 0u)
        << header_text(*third.message, "Via");
}
