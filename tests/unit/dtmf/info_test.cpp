// Requests of the far end within a call, on the wire: INFO bodies and the digits they carry
// (each INFO answered 200, with a digit or without), every other method refused with 501, and
// an INFO outside any call.
#include <gtest/gtest.h>

#include "tests/unit/dtmf/dtmf_call.h"

namespace {

const std::string relay = "Content-Type: application/dtmf-relay\r\n";
const std::string plain = "Content-Type: text/plain\r\n";

struct InfoCase {
    const char *what;
    std::string headers;
    std::string body;
    const char *code;  // of the event it raises; null for none
};

}  // namespace

TEST_F(DtmfCall, EachInfoIsAnsweredAndRaisesTheDigitItCarries) {
    const InfoCase cases[] = {
        {"dtmf-relay", relay, "Signal=#\nDuration=160\n", "#"},
        {"dtmf-relay with CR LF", relay, "Signal=5\r\nDuration=160\r\n", "5"},
        {"text/plain", plain, "7", "7"},
        {"text/plain reads the first character", plain, "Signal=7", "S"},
        {"no Content-Type reads as text/plain", "", "4", "4"},
        {"media types in any letter case", "Content-Type: Application/DTMF-Relay\r\n", "Signal=2\n",
         "2"},
        {"a parameter of the type", "Content-Type: application/dtmf-relay;charset=utf-8\r\n",
         "Signal=6\n", "6"},
        {"a blank before the digit", relay, "Signal= 3\r\n", "3"},
        {"a body of 10 KB", relay, "Signal=9\n" + std::string(10240, 'x'), "9"},
        {"a text/plain body of 10 KB", plain, std::string(10240, 'y'), "y"},
        // No digit: still answered.
        {"empty dtmf-relay", relay, "", nullptr},
        {"empty text/plain", plain, "", nullptr},
        {"no type, no body", "", "", nullptr},
        {"Signal= and nothing", relay, "Signal=", nullptr},
        {"Signal= and the line's end", relay, "Signal=\r\nDuration=160\r\n", nullptr},
        {"dtmf-relay with a text/plain body", relay, "7", nullptr},
        {"field name in lower case", relay, "signal=7\n", nullptr},
        {"a control character", plain, "\x01", nullptr},
    };
    sip_test::PeerCall call(peer, driver_port, "info@127.0.0.3");
    const std::string id = established(call, "info");
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = dtmf_events(host).size();
        peer.send(call.request("INFO", c.headers, c.body));
        const sip_test::Received answer = peer.wait_for_any();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status_code, 200);
        EXPECT_EQ(sip_test::cseq(*answer.message), std::to_string(call.cseq()) + " INFO");
        // The event is raised before the answer leaves.
        const std::vector<vorn_map> events = dtmf_events(host);
        ASSERT_EQ(events.size(), before + (c.code != nullptr ? 1 : 0));
        if (c.code != nullptr) {
            EXPECT_EQ(events.back(),
                      (vorn_map{{"event", "call-dtmf"}, {"call-id", id}, {"code", c.code}}));
        }
    }
    EXPECT_EQ(peer.count_arriving(quiet), 0) << "each answer went once";
    hang_up(call, id);
}

TEST_F(DtmfCall, OtherRequestsWithinACallAreRefused) {
    sip_test::PeerCall call(peer, driver_port, "others@127.0.0.3");
    const std::string id = established(call, "others");
    // Methods are compared exactly: "info" is not INFO.
    for (const char *method : {"UPDATE", "MESSAGE", "OPTIONS", "NOTIFY", "info"}) {
        SCOPED_TRACE(method);
        peer.send(call.request(method, plain, "5"));
        const sip_test::Received answer = peer.wait_for_any();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status_code, 501);
        EXPECT_EQ(sip_test::cseq(*answer.message), std::to_string(call.cseq()) + " " + method);
    }
    EXPECT_TRUE(dtmf_events(host).empty());
    EXPECT_TRUE(call_alive(id));
    // The BYE that ends the call is the layer's to answer: it gets its 200 and nothing more.
    peer.send(call.request("BYE"));
    const sip_test::Received bye_answer = peer.wait_for_any();
    ASSERT_TRUE(bye_answer);
    EXPECT_EQ(bye_answer->status_code, 200);
    EXPECT_TRUE(wait_destroyed(id));
    EXPECT_EQ(peer.count_arriving(quiet), 0);
}

TEST_F(DtmfCall, AnInfoOutsideAnyCallIsRefusedByTheLayer) {
    sip_test::PeerCall call(peer, driver_port, "info-out@127.0.0.3");
    const std::string id = established(call, "info-out");
    // Another Call-ID, and the call's own Call-ID under another From tag: no dialog either way.
    sip_test::PeerCall stranger(peer, driver_port, "nowhere@127.0.0.3");
    const std::string inside = call.request("INFO", relay, "Signal=1\n");
    std::string forged = inside;
    forged.replace(forged.find(";tag=" + peer.tag()), 5 + peer.tag().size(), ";tag=forged");
    for (const std::string &request : {stranger.request("INFO", relay, "Signal=1\n"), forged}) {
        peer.send(request);
        const sip_test::Received answer = peer.wait_for_any();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status_code, 481);
    }
    EXPECT_TRUE(dtmf_events(host).empty());
    hang_up(call, id);
}
