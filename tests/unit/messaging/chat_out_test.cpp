// The "message" command: its result maps, the MESSAGE on the wire, and the event its answer
// raises under the same message id.
#include "tests/unit/messaging/messaging_wire.h"

namespace {

// The checks run in the order from, to, text, and the first gap is the one named: an empty command
// reports "from", not the three together. An empty value counts as absent, so from="" gives the
// same map as no from at all.
vorn_map missing(const char *parameter) {
    return {{"_command", "error"}, {"code", "missing_parameter"}, {"parameter", parameter}};
}

// One result covers a user who is not in the table, a foreign host, "$bob" without a binding, and
// text that is not a bare user@host, so the host cannot tell these apart by the code.
const vorn_map unknown_destination = {{"_command", "error"}, {"code", "unknown_destination"}};

// The host part is the driver's own address, not bob's. The driver finds bob in its agent table
// and sends to the address stored there, which the fixture sets to the peer on 127.0.0.2.
vorn_map message_to_bob(const std::string &text) {
    return {{"_command", "message"}, {"from", "alice"}, {"to", "bob@127.0.0.1"}, {"text", text}};
}

// Silence is proved without waiting for it: after the refused commands one complete command goes
// out, and the first datagram at the peer must be that one. A refused command that had sent
// something would have its datagram queued ahead of the fence.
TEST_F(MessagingWire, RefusesIncompleteCommandsAndUnknownDestinationsWithoutSending) {
    const struct {
        vorn_map command;
        vorn_map result;
    } cases[] = {
        {{}, missing("from")},
        {{{"from", "alice"}}, missing("to")},
        {{{"from", "alice"}, {"to", "bob@127.0.0.1"}}, missing("text")},
        {{{"from", ""}, {"to", "bob@127.0.0.1"}, {"text", "hi"}}, missing("from")},
        {{{"from", "alice"}, {"to", ""}, {"text", "hi"}}, missing("to")},
        {{{"from", "alice"}, {"to", "bob@127.0.0.1"}, {"text", ""}}, missing("text")},
        {{{"from", "alice"}, {"to", "nobody@127.0.0.1"}, {"text", "hi"}}, unknown_destination},
        {{{"from", "alice"}, {"to", "100@192.0.2.99"}, {"text", "hi"}}, unknown_destination},
        // bob has no binding to stand for.
        {{{"from", "alice"}, {"to", "$bob"}, {"text", "hi"}}, unknown_destination},
        {{{"from", "alice"}, {"to", "bob smith@127.0.0.1"}, {"text", "hi"}}, unknown_destination},
        {{{"from", "alice"}, {"to", "<sip:bob@127.0.0.1>"}, {"text", "hi"}}, unknown_destination},
        {{{"from", "alice"}, {"to", "Bob <sip:bob@127.0.0.1>"}, {"text", "hi"}},
         unknown_destination},
    };
    // The rows leave out "_command", which is added to a copy here, so even the row {} reaches the
    // handler as a "message" command.
    for (const auto &c : cases) {
        vorn_map command = c.command;
        command["_command"] = "message";
        EXPECT_EQ(run_message(command), c.result) << testing::PrintToString(c.command);
    }

    // The first datagram the peer sees is the one complete command's.
    vorn_map command = message_to_bob("fence");
    run_message(command);
    // This takes whatever arrives first instead of picking out a MESSAGE, because a stray datagram
    // of another kind must fail the test too.
    sip_test::Received first = peer.wait_for_any(timeout);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first->sip_method, "MESSAGE");
    EXPECT_EQ(sip_test::body(*first.message), "fence");
}

// One id ties the round trip together: the command returns it, the request carries it as its
// Call-ID, and the event raised by the answer repeats it.
TEST_F(MessagingWire, SendsTheTextAndReportsTheAnswerUnderTheMessageId) {
    const struct {
        const char *display_name;
        const char *text;
        const char *expected_display_name;  // as the From header carries it, null for none
    } cases[] = {
        {"Alice", " ", "\"Alice\""},
        {"", "Hello, bob", nullptr},
        // A display name stays one quoted-string, whatever it holds.
        {"Al\"ice \\ B", "hi", "\"Al\\\"ice \\\\ B\""},
        {"Alice\r\nX-Injected: 1", "hi", "\"Alice  X-Injected: 1\""},
    };
    // Each round takes its request, its answer and its event before the next command runs, so the
    // rows can share one driver and one peer.
    for (const auto &c : cases) {
        vorn_map command = message_to_bob(c.text);
        // An empty name leaves the key out of the command, and the From header must then carry no
        // display name rather than an empty pair of quotes.
        if (c.display_name[0] != '\0') {
            command["display-name"] = c.display_name;
        }
        vorn_map result = run_message(command);
        ASSERT_EQ(result["_command"], "ok") << c.display_name;
        const std::string id = result["message-id"];
        ASSERT_FALSE(id.empty());

        sip_test::Received request = peer.wait_for_request("MESSAGE", timeout);
        ASSERT_TRUE(request) << c.display_name;
        EXPECT_EQ(std::string(request->req_uri->username), "bob");
        EXPECT_EQ(std::string(request->req_uri->host), "127.0.0.2");
        EXPECT_EQ(std::string(request->req_uri->port), std::to_string(peer.port()));
        EXPECT_EQ(std::string(request->call_id->number), id);
        ASSERT_NE(request->content_type, nullptr);
        EXPECT_STREQ(request->content_type->type, "text");
        EXPECT_STREQ(request->content_type->subtype, "plain");
        EXPECT_EQ(sip_test::body(*request.message), c.text);
        EXPECT_EQ(std::string(request->from->url->username), "alice");
        EXPECT_EQ(std::string(request->from->url->host), "127.0.0.1");
        if (c.expected_display_name != nullptr) {
            EXPECT_STREQ(request->from->displayname, c.expected_display_name);
        } else {
            EXPECT_EQ(request->from->displayname, nullptr);
        }
        // In the last row CR and LF each turn into a space, which gives the two spaces after
        // Alice. Were they sent as they are, the rest of the name would start a header line of its
        // own.
        EXPECT_EQ(sip_test::header_text(*request.message, "X-Injected"), "");

        peer.respond(request, 200);
        // The host hears of the answer only once the layer's event has been dispatched, and here
        // the test does that itself, so this must come before the wait for the host's event.
        ASSERT_TRUE(dispatch_until({sipua::EXOSIP_MESSAGE_ANSWERED}));
        const auto event = host.wait_event("chatmessage-outgoing-received", timeout);
        ASSERT_TRUE(event);
        const vorn_map expected = {{"event", "chatmessage-outgoing-received"}, {"message-id", id}};
        EXPECT_EQ(*event, expected);
    }
}

// The layer reports 3xx, 4xx, 5xx and 6xx answers as four different event types. The host must get
// the same event for each, with the status as text in "code" and its phrase in "reason".
TEST_F(MessagingWire, AMessageTheFarEndRefusesOrRedirectsIsReportedWithItsAnswer) {
    const struct {
        int status;
        int event_type;
        const char *reason;
    } cases[] = {
        {302, sipua::EXOSIP_MESSAGE_REDIRECTED, "Moved Temporarily"},
        {404, sipua::EXOSIP_MESSAGE_REQUESTFAILURE, "Not Found"},
        {480, sipua::EXOSIP_MESSAGE_REQUESTFAILURE, "Temporarily Unavailable"},
        {503, sipua::EXOSIP_MESSAGE_SERVERFAILURE, "Service Unavailable"},
        {603, sipua::EXOSIP_MESSAGE_GLOBALFAILURE, "Decline"},
    };
    for (const auto &c : cases) {
        const vorn_map result = run_message(message_to_bob("hi"));
        ASSERT_EQ(result.at("_command"), "ok") << c.status;
        sip_test::Received request = peer.wait_for_request("MESSAGE", timeout);
        ASSERT_TRUE(request) << c.status;
        peer.respond(request, c.status);
        ASSERT_TRUE(dispatch_until({c.event_type})) << c.status;
        const auto event = host.wait_event("chatmessage-outgoing-failed", timeout);
        ASSERT_TRUE(event) << c.status;
        const vorn_map expected = {{"event", "chatmessage-outgoing-failed"},
                                   {"message-id", result.at("message-id")},
                                   {"code", std::to_string(c.status)},
                                   {"reason", c.reason}};
        EXPECT_EQ(*event, expected);
        // Clears what the host has recorded, so that nothing from this status can be taken for the
        // result of the next.
        host.clear();
    }
}

TEST_F(MessagingWire, AMessageNobodyAnswersIsReportedAsUnanswered) {
    sipua::Timing fast;
    // Timer F is 64 times T1, so 20 ms gives 1280 ms. With the usual T1 of 500 ms it would be 32
    // s, far beyond the 5 s that the waits below allow. It is set before the command so that it
    // holds for this transaction.
    fast.t1_ms = 20;  // timer F after 1.28 s
    driver.sip->set_timing(fast);
    const vorn_map result = run_message(message_to_bob("anyone there?"));
    ASSERT_EQ(result.at("_command"), "ok");
    // The request has to arrive, so that the failure below stands for a missing answer and not for
    // a message that was never sent.
    ASSERT_TRUE(peer.wait_for_request("MESSAGE", timeout));
    ASSERT_TRUE(dispatch_until({sipua::EXOSIP_MESSAGE_REQUESTFAILURE}));
    const auto event = host.wait_event("chatmessage-outgoing-failed", timeout);
    ASSERT_TRUE(event);
    // No status came over the wire, yet the event has the same shape as for a refusal: code 408,
    // with "no answer" as the reason.
    EXPECT_EQ(*event, (vorn_map{{"event", "chatmessage-outgoing-failed"},
                                {"message-id", result.at("message-id")},
                                {"code", "408"},
                                {"reason", "no answer"}}));
}

// A plain TEST, because the MessagingWire constructor would give the driver a listening SIP layer.
// Here only the configuration is loaded and driver.sip is left alone.
TEST(ChatOut, ADriverWhoseSipLayerIsNotStartedReportsTheMessageAsNotSent) {
    vorn::CapturingHost host("<config><sip><ip>127.0.0.1</ip></sip></config>");
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.reload_config(), 0);
    // Bob is a complete, known agent, so the destination resolves and the command gets as far as
    // sending. Without this entry the result would be unknown_destination instead of cannot_send.
    sip_aor_entry_t bob;
    bob.username = "bob";
    bob.auth_mode = "trusted";
    bob.ip = "127.0.0.2";
    bob.port = 5060;
    driver.aor_table["bob"] = bob;
    driver.sip_index_registry();
    vorn_map command = message_to_bob("hi");
    vorn_map result;
    // run_message belongs to the fixture, so the lock it takes around the handler is taken by hand
    // here.
    VORN_GlobalLock lock;
    driver.execute_sip_message(&command, &result);
    EXPECT_EQ(result, (vorn_map{{"_command", "error"}, {"code", "cannot_send"}}));
}

}  // namespace
