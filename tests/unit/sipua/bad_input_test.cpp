// Bad input on the wire: dropped, or answered 400 where the request can still be answered;
// never an event, never a crash.
#include <gtest/gtest.h>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// {port} and {n} are filled in just before sending: the peer's port, and the case number that
// gives each request a branch and a Call-ID of its own.
const char *const via_line = "Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bKbad{n}\r\n";
const char *const from_line = "From: <sip:alice@127.0.0.1>;tag=b1\r\n";
const char *const to_line = "To: <sip:bob@127.0.0.1>\r\n";
const char *const call_line = "Call-ID: bad{n}\r\n";
const char *const cseq_line = "CSeq: 1 OPTIONS\r\n";

// An OPTIONS without the header named `missing` (all of them with "").
std::string options_without(const std::string &missing) {
    std::string text = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n";
    for (const char *line : {via_line, from_line, to_line, call_line, cseq_line}) {
        // rfind limited to position 0 is a starts-with test; with the colon, "To" drops only the
        // To line.
        if (missing.empty() || std::string(line).rfind(missing + ":", 0) != 0) {
            text += line;
        }
    }
    return text + "Content-Length: 0\r\n\r\n";
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string is found at every position.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// Sends each bad text to one shared stack and checks three things: the expected answer or none,
// nothing further on the wire, and no event. An ordinary request at the end shows that the stack
// still works after them.
TEST(BadInput, IsDroppedOrRefusedWithoutEvent) {
    auto stack = listening_stack();
    SipPeer peer;
    peer.target(stack->listening_port());
    // Leaves out the CSeq, so that each case can add a good one, a bad one or none.
    const std::string headers = std::string(via_line) + from_line + to_line + call_line;
    const std::string start = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    // Built by count, because a "\0" literal would be taken as an empty string when joined to the
    // others.
    const std::string nul(1, '\0');
    // 4294967296 is one more than a 32-bit CSeq can hold, and 99999 is above the last port, 65535.
    // The To tag is placed by matching the line break before Call-ID, since the From line holds
    // the same address. Two Call-IDs bring a 400 for OPTIONS but silence for ACK, because SIP
    // sends no response to an ACK. The multipart body is really 69 bytes (5 + 26 + 26 + 2 + 3 +
    // 7), so a wrong length is not what gets it dropped.
    const struct {
        const char *what;
        std::string text;
        int answer;          // 0: nothing comes back
        const char *reason;  // of the answer
    } cases[] = {
        {"not SIP", "hello world\r\n\r\n", 0, ""},
        {"binary", std::string("\x00\x01\xff\xfe\x80 INVITE\x00", 12), 0, ""},
        {"only a start line", start + "\r\n", 0, ""},
        {"no Via", options_without("Via"), 0, ""},
        {"no From", options_without("From"), 0, ""},
        {"no To", options_without("To"), 0, ""},
        {"no Call-ID", options_without("Call-ID"), 0, ""},
        {"no CSeq", options_without("CSeq"), 0, ""},
        {"CSeq without method", start + headers + "CSeq: 1\r\n" + end, 0, ""},
        {"Via port out of range", replace_all(options_without(""), ":{port};", ":99999;"), 0, ""},
        {"NUL in the Call-ID",
         start + via_line + from_line + to_line + "Call-ID: a" + nul + "b\r\n" + cseq_line + end, 0,
         ""},
        {"response with status 999", "SIP/2.0 999 Odd\r\n" + headers + cseq_line + "\r\n", 0, ""},
        {"response to nothing", "SIP/2.0 200 OK\r\n" + headers + cseq_line + "\r\n", 0, ""},
        {"ACK with two Call-IDs",
         replace_all(start, "OPTIONS", "ACK") + headers + "Call-ID: other\r\nCSeq: 1 ACK\r\n" + end,
         0, ""},
        {"headers cut short", start + headers + "CSeq: 1 OPT", 400,
         "Missing empty line after the headers"},
        {"CSeq not a number", start + headers + "CSeq: x OPTIONS\r\n" + end, 400,
         "Bad CSeq number"},
        {"CSeq of 2^32", start + headers + "CSeq: 4294967296 OPTIONS\r\n" + end, 400,
         "Bad CSeq number"},
        {"CSeq of -1", start + headers + "CSeq: -1 OPTIONS\r\n" + end, 400, "Bad CSeq number"},
        {"CSeq method differs", start + headers + "CSeq: 1 INVITE\r\n" + end, 400,
         "CSeq method does not match the request"},
        {"two Call-IDs", start + headers + "Call-ID: other\r\n" + cseq_line + end, 400,
         "Duplicate Call-ID header"},
        {"two Content-Lengths", start + headers + cseq_line + "Content-Length: 0\r\n" + end, 400,
         "Duplicate Content-Length header"},
        {"a From again in compact form",
         start + headers + "f: <sip:eve@127.0.0.1>;tag=e\r\n" + cseq_line + end, 400,
         "Duplicate From header"},
        {"two Max-Forwards",
         start + headers + cseq_line + "Max-Forwards: 70\r\nMax-Forwards: 1\r\n" + end, 400,
         "Duplicate Max-Forwards header"},
        {"NUL in a header value", start + headers + cseq_line + "Subject: a" + nul + "b\r\n" + end,
         400, "NUL byte in Subject header"},
        {"a header osip cannot read", start + headers + cseq_line + "Contact: <<sip:x\r\n" + end,
         400, "Malformed Contact header"},
        {"body shorter than Content-Length",
         "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 1 MESSAGE\r\nContent-Length: 100\r\n\r\nshort",
         400, "Body shorter than Content-Length"},
        {"Content-Length not a number", start + headers + cseq_line + "Content-Length: -5\r\n\r\n",
         400, "Bad Content-Length"},
        {"another SIP version", replace_all(start, "2.0", "7.0") + headers + cseq_line + end, 505,
         "Version Not Supported"},
        {"From tag without value", replace_all(options_without(""), ";tag=b1", ";tag"), 400,
         "Tag without value"},
        {"To tag without value",
         replace_all(options_without(""), "127.0.0.1>\r\nCall", "127.0.0.1>;tag=\r\nCall"), 400,
         "Tag without value"},
        // osip's parser would lose memory on it.
        {"body part with two Content-Types",
         "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 1 MESSAGE\r\nContent-Type: multipart/mixed;boundary=b\r\n"
             "Content-Length: 69\r\n\r\n"
             "--b\r\nContent-Type: text/plain\r\ncontent-type : text/html\r\n\r\nx\r\n--b--\r\n",
         0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string text = replace_all(c.text, "{port}", std::to_string(peer.port()));
        // n goes up before it is used, so the first case is 1 and the Call-ID check below sees the
        // same number.
        peer.send(replace_all(text, "{n}", std::to_string(++n)));
        if (c.answer != 0) {
            Received answer = peer.wait_for_response(c.answer, 2s);
            ASSERT_TRUE(answer) << c.what;
            EXPECT_STREQ(answer->reason_phrase, c.reason) << c.what;
            // The echoed Call-ID ties the answer to this case, not to a late one from a case
            // before. Where two Call-IDs are sent, the first is the one that comes back.
            EXPECT_EQ(call_id(*answer.message), "bad" + std::to_string(n)) << c.what;
        }
        // After a refusal this catches a second answer; with 0 expected it catches any answer at
        // all.
        EXPECT_EQ(peer.count_arriving(100ms), 0) << c.what;
        EXPECT_FALSE(next_event(*stack, 10ms)) << c.what;
    }
    // Refused requests must not leave a transaction behind.
    EXPECT_EQ(stack->counts().transactions, 0u);

    peer.send(replace_all(replace_all(options_without(""), "{port}", std::to_string(peer.port())),
                          "{n}", "alive"));
    EXPECT_TRUE(next_event(*stack)) << "the layer still takes requests";
}
