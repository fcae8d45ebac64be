// Requests outside calls on the wire: the answer by method, and incoming chat messages raised
// to the host with their sender, recipient and text.
#include "tests/unit/messaging/messaging_wire.h"

namespace {

// From has a tag and To has none, which marks a request outside any dialog.
const std::string from_bob = "From: <sip:bob@127.0.0.2>;tag=bob1\r\n";
const std::string to_alice = "To: <sip:alice@127.0.0.1>\r\n";

// A refused or unsupported request must be settled between the driver and its sender. The one
// MESSAGE comes from a stranger and gets 401 from the gate, so it does not reach the host as a
// chat either.
TEST_F(MessagingWire, AnswersEachMethodWithoutTellingTheHost) {
    // Not an agent: the gate challenges what it sends.
    sip_test::SipPeer stranger("127.0.0.3");
    stranger.target(driver_port);
    const struct {
        const char *method;
        std::string headers;
        // A reference, since the peers own their sockets; `stranger` is therefore declared before
        // the table and outlives it.
        sip_test::SipPeer &sender;
        int status;
    } cases[] = {
        {"OPTIONS", "", peer, 200},
        // Methods are compared exactly: only "REGISTER" goes to the registrar.
        {"register", "Contact: <sip:bob@127.0.0.2>\r\n", peer, 501},
        {"Message", "", peer, 501},
        {"PUBLISH", "Event: presence\r\n", peer, 501},
        {"FROBNICATE", "", peer, 501},
        {"SUBSCRIBE", "Contact: <sip:bob@127.0.0.2>\r\nEvent: presence\r\n", peer, 501},
        {"MESSAGE", "", stranger, 401},
    };
    int number = 0;
    for (const auto &c : cases) {
        // A Call-ID of its own for each case lets the last check below tell this answer from one
        // that belongs to an earlier case.
        const std::string call_id = "method-" + std::to_string(++number);
        c.sender.send(request_text(c.sender, c.method, call_id, from_bob + to_alice + c.headers));
        // The SUBSCRIBE row is why this helper accepts two event types: the layer reports a
        // subscription apart from other requests.
        ASSERT_TRUE(dispatch_next_request()) << c.method;
        sip_test::Received answer = final_answer(c.sender);
        ASSERT_TRUE(answer) << c.method;
        EXPECT_EQ(answer->status_code, c.status) << c.method;
        EXPECT_EQ(sip_test::call_id(*answer.message), call_id) << c.method;
    }
    // Looked at once after the seven cases, so an event raised by any one of them fails the test.
    host.drain();
    EXPECT_TRUE(host.events().empty());
}

// RFC 3261 section 11.2: the answer to OPTIONS tells what the driver takes.
TEST_F(MessagingWire, TheAnswerToOptionsSaysWhatTheDriverTakes) {
    peer.send(request_text(peer, "OPTIONS", "options-1", from_bob + to_alice));
    ASSERT_TRUE(dispatch_next_request());
    const sip_test::Received answer = final_answer(peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_code, 200);
    const char *lines[] = {
        "Allow: INVITE, ACK, CANCEL, BYE, INFO, REGISTER, MESSAGE, OPTIONS",
        "Accept: application/sdp, application/dtmf-relay, text/plain",
        "Supported: ",  // no extension
    };
    // Each line is searched with a CRLF on both sides, so it must match as a whole: one more
    // method at the end of Allow would fail, and "Supported: " matches only with nothing after it.
    for (const char *line : lines) {
        EXPECT_NE(answer.text.find(std::string("\r\n") + line + "\r\n"), std::string::npos)
            << line << " in\n"
            << answer.text;
    }
}

TEST_F(MessagingWire, RaisesEachChatMessageAndAcceptsIt) {
    // 60 * 1024 is 61440 bytes, which leaves room for the headers below the 65507 bytes that a UDP
    // datagram over IPv4 can carry.
    const std::string long_text(60 * 1024, 'x');
    const struct {
        const char *what;
        std::string from;
        std::string content_type;
        // A std::string, so that the zero byte row can hold five bytes. Content-Length then says
        // 5, while the text handed to the host ends at the zero byte, as "ab".
        std::string body;
        const char *from_uri;
        const char *display_name;
        std::string text;
    } cases[] = {
        {"plain", "\"Bob\" <sip:bob@127.0.0.2:5070>;tag=1", "text/plain", "Hello, alice",
         "bob@127.0.0.2:5070", "Bob", "Hello, alice"},
        {"no display name", "<sip:bob@127.0.0.2>;tag=2", "text/plain", "hi", "bob@127.0.0.2:5060",
         "", "hi"},
        // Only the surrounding quotes of the display name go.
        {"quotes and backslashes", "\"Bo\\\"b \\\\ B\" <sip:bob@127.0.0.2>;tag=3", "text/plain",
         "hi", "bob@127.0.0.2:5060", "Bo\\\"b \\\\ B", "hi"},
        {"zero byte", "<sip:bob@127.0.0.2>;tag=4", "text/plain", std::string("ab\0cd", 5),
         "bob@127.0.0.2:5060", "", "ab"},
        {"no body", "<sip:bob@127.0.0.2>;tag=5", "", "", "bob@127.0.0.2:5060", "", ""},
        {"not UTF-8", "<sip:bob@127.0.0.2>;tag=7", "text/plain", "caf\xe9 \xff\xfe",
         "bob@127.0.0.2:5060", "", "caf\xe9 \xff\xfe"},
        // The body is handed over as text whatever its type says.
        {"other type", "<sip:bob@127.0.0.2>;tag=8", "text/html", "<b>hi</b>", "bob@127.0.0.2:5060",
         "", "<b>hi</b>"},
        // A UDP datagram may carry up to 64 KB.
        {"60 KB", "<sip:bob@127.0.0.2>;tag=6", "text/plain", long_text, "bob@127.0.0.2:5060", "",
         long_text},
    };
    int number = 0;
    for (const auto &c : cases) {
        const std::string call_id = "chat-" + std::to_string(++number);
        // An empty type leaves the header out altogether, which is how the row without a body is
        // sent.
        const std::string type =
            c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        peer.send(request_text(peer, "MESSAGE", call_id + "@127.0.0.2",
                               "From: " + c.from + "\r\n" + to_alice + type, c.body));
        ASSERT_TRUE(dispatch_next_request()) << c.what;
        // The sender's 200 and the host's event are separate results of one dispatch, and both are
        // required.
        sip_test::Received answer = final_answer(peer);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status_code, 200) << c.what;

        const auto event = host.wait_event("chatmessage-incoming-received", timeout);
        ASSERT_TRUE(event) << c.what;
        const vorn_map expected = {
            {"event", "chatmessage-incoming-received"},
            {"message-id", call_id},
            {"agent", "bob"},
            {"from", c.from_uri},
            {"to", "alice"},
            {"display-name", c.display_name},
            {"text", c.text},
        };
        EXPECT_EQ(*event, expected) << c.what;
    }
}

// The broken requests go first and a sound one follows. A single dispatch must then yield the
// sound one: had a broken request raised an event, its id, broken-1 or broken-2, would turn up in
// place of "sound".
TEST_F(MessagingWire, AMessageWhoseFromOrToDoesNotParseReachesNoHandler) {
    const std::string broken[] = {
        "From: garbage\r\n" + to_alice,
        from_bob + "To: \"unterminated <sip:alice@127.0.0.1>\r\n",
    };
    int number = 0;
    for (const std::string &headers : broken) {
        const std::string call_id = "broken-" + std::to_string(++number);
        peer.send(request_text(peer, "MESSAGE", call_id, headers, "x"));
    }
    peer.send(request_text(peer, "MESSAGE", "sound",
                           from_bob + to_alice + "Content-Type: text/plain\r\n", "ok"));
    ASSERT_TRUE(dispatch_next_request());
    const auto event = host.wait_event("chatmessage-incoming-received", timeout);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("message-id"), "sound");
    EXPECT_EQ(event->at("text"), "ok");
}

}  // namespace
