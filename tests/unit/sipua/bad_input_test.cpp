// Bad input on the wire: dropped, or answered 400 where the request can still be answered;
// never an event, never a crash.
#include <gtest/gtest.h>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

const char *const via_line = "Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bKbad{n}\r\n";
const char *const from_line = "From: <sip:alice@127.0.0.1>;tag=b1\r\n";
const char *const to_line = "To: <sip:bob@127.0.0.1>\r\n";
const char *const call_line = "Call-ID: bad{n}\r\n";
const char *const cseq_line = "CSeq: 1 OPTIONS\r\n";

// An OPTIONS without the header named `missing` (all of them with "").
std::string options_without(const std::string &missing) {
    std::string text = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n";
    for (const char *line : {via_line, from_line, to_line, call_line, cseq_line}) {
        if (missing.empty() || std::string(line).rfind(missing + ":", 0) != 0) {
            text += line;
        }
    }
    return text + "Content-Length: 0\r\n\r\n";
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

TEST(BadInput, IsDroppedOrRefusedWithoutEvent) {
    auto stack = listening_stack();
    SipPeer peer;
    peer.target(stack->listening_port());
    const std::string headers = std::string(via_line) + from_line + to_line + call_line;
    const struct {
        const char *what;
        std::string text;
        int answer;  // 0: nothing comes back
    } cases[] = {
        {"not SIP", "hello world\r\n\r\n", 0},
        {"binary", std::string("\x00\x01\xff\xfe\x80 INVITE\x00", 12), 0},
        {"only a start line", "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n\r\n", 0},
        {"headers cut short", "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + headers + "CSeq: 1 OPT", 0},
        {"no Via", options_without("Via"), 0},
        {"no From", options_without("From"), 0},
        {"no To", options_without("To"), 0},
        {"no Call-ID", options_without("Call-ID"), 0},
        {"no CSeq", options_without("CSeq"), 0},
        {"CSeq not a number",
         "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: x OPTIONS\r\nContent-Length: 0\r\n\r\n",
         0},
        {"CSeq above 2^31",
         "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 4294967296 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         0},
        {"Via port out of range", replace_all(options_without(""), ":{port};", ":99999;"), 0},
        {"response with status 999", "SIP/2.0 999 Odd\r\n" + headers + cseq_line + "\r\n", 0},
        {"response to nothing", "SIP/2.0 200 OK\r\n" + headers + cseq_line + "\r\n", 0},
        {"body shorter than Content-Length",
         "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 1 MESSAGE\r\nContent-Length: 100\r\n\r\nshort",
         400},
        {"Content-Length not a number",
         "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + headers + cseq_line +
             "Content-Length: -5\r\n\r\n",
         400},
        {"CSeq method differs",
         "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         400},
        {"unknown SIP version",
         "OPTIONS sip:bob@127.0.0.1 SIP/3.0\r\n" + headers + cseq_line +
             "Content-Length: 0\r\n\r\n",
         400},
        {"From tag without value", replace_all(options_without(""), ";tag=b1", ";tag"), 400},
        {"To tag without value",
         replace_all(options_without(""), "127.0.0.1>\r\nCall", "127.0.0.1>;tag=\r\nCall"), 400},
        // osip's parser would lose memory on it.
        {"body part with two Content-Types",
         "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\n" + headers +
             "CSeq: 1 MESSAGE\r\nContent-Type: multipart/mixed;boundary=b\r\n"
             "Content-Length: 69\r\n\r\n"
             "--b\r\nContent-Type: text/plain\r\ncontent-type : text/html\r\n\r\nx\r\n--b--\r\n",
         0},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string text = replace_all(c.text, "{port}", std::to_string(peer.port()));
        peer.send(replace_all(text, "{n}", std::to_string(++n)));
        if (c.answer != 0) {
            Received answer = peer.wait_for_response(c.answer, 2s);
            EXPECT_TRUE(answer) << c.what;
        }
        EXPECT_EQ(peer.count_arriving(100ms), 0) << c.what;
        EXPECT_FALSE(next_event(*stack, 10ms)) << c.what;
    }
    EXPECT_EQ(stack->counts().transactions, 0u);

    peer.send(replace_all(replace_all(options_without(""), "{port}", std::to_string(peer.port())),
                          "{n}", "alive"));
    EXPECT_TRUE(next_event(*stack)) << "the layer still takes requests";
}
