// The 503 that turns away a request shed unparsed: what it copies, where it goes, and the
// requests it is not built for.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sipua/overload_answer.h"
#include "tests/fixtures/sip_peer.h"

namespace {

// Where the datagram really came from, whatever its Via claims. Port 40000 appears in none of the
// Vias below, so finding it in an answer shows that the real source port was used.
const char *const source = "127.0.0.2";
const int source_port = 40000;

// The parts are pasted in as they are. `via` may therefore carry a line break and further headers,
// and `more` must end its own lines with CRLF.
std::string request(const std::string &via, const std::string &more = "",
                    const std::string &to = "<sip:bob@127.0.0.1>") {
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:bob@127.0.0.1>;tag=f1\r\nTo: " + to +
           "\r\nCall-ID: c1\r\nCSeq: 7 REGISTER\r\n" + more + "Content-Length: 0\r\n\r\n";
}

// Empty when no answer is built. The arguments besides the datagram are fixed, so two answers can
// differ only through what their datagrams say.
std::optional<sipua::OverloadAnswer> answer(const std::string &datagram) {
    sipua::OverloadAnswer built;
    if (!sipua::overload_answer(sipua::split_headers(datagram), source, source_port, "vorn", 42,
                                built)) {
        return std::nullopt;
    }
    return built;
}

}  // namespace

TEST(OverloadAnswer, CopiesWhatAnAnswerCarriesAndGoesToTheRealSource) {
    const struct {
        const char *what;
        std::string datagram;
        // Where the answer is to be sent: the Via's port, 5060 if it has none, or the source port
        // once the Via has an rport parameter, with or without a value.
        int port;
        std::string received;  // on the top Via, empty when absent
        // Empty when the Via has no rport; otherwise the real source port, so a sender's rport=9
        // comes back as 40000.
        std::string rport;
    } cases[] = {
        {"the Via's port", request("SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKa"), 5070, "", ""},
        {"5060 without a port", request("SIP/2.0/UDP 127.0.0.2;branch=z9hG4bKa"), 5060, "", ""},
        {"the source port when rport is asked for",
         request("SIP/2.0/UDP 127.0.0.2:5070;rport;branch=z9hG4bKa"), source_port, "",
         std::to_string(source_port)},
        {"a sender-written rport replaced",
         request("SIP/2.0/UDP 127.0.0.2:5070;rport=9;branch=z9hG4bKa"), source_port, "",
         std::to_string(source_port)},
        {"received when the host is another text",
         request("SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bKa"), 5070, source, ""},
        {"a sender-written received replaced",
         request("SIP/2.0/UDP 127.0.0.2:5070;received=192.0.2.9;branch=z9hG4bKa"), 5070, "", ""},
        {"compact names",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.2:5070;"
         "branch=z9hG4bKa\r\nf: <sip:bob@127.0.0.1>;tag=f1\r\nt: "
         "<sip:bob@127.0.0.1>\r\ni: c1\r\nCSeq: 7 REGISTER\r\n\r\n",
         5070, "", ""},
    };
    for (const auto &c : cases) {
        const std::optional<sipua::OverloadAnswer> built = answer(c.datagram);
        ASSERT_TRUE(built) << c.what;
        EXPECT_EQ(built->port, c.port) << c.what;
        // Parsing the answer back checks what a receiver would read from it, and leaves the exact
        // layout of the text free.
        const sip_test::MessagePtr parsed = sip_test::parse_message(built->text);
        ASSERT_TRUE(parsed) << c.what << "\n" << built->text;
        EXPECT_EQ(parsed->status_code, 503) << c.what;
        // A SIP client matches a response to its request by the top Via's branch and the CSeq
        // method, so an answer with either one changed would be ignored.
        EXPECT_EQ(sip_test::top_via_parameter(*parsed, "branch"), "z9hG4bKa") << c.what;
        EXPECT_EQ(sip_test::top_via_parameter(*parsed, "received"), c.received) << c.what;
        EXPECT_EQ(sip_test::top_via_parameter(*parsed, "rport"), c.rport) << c.what;
        EXPECT_EQ(sip_test::call_id(*parsed), "c1") << c.what;
        EXPECT_EQ(sip_test::cseq(*parsed), "7 REGISTER") << c.what;
        // None of these requests has a To tag, so the answer has to add one itself.
        EXPECT_FALSE(sip_test::to_tag(*parsed).empty()) << c.what;
        EXPECT_FALSE(sip_test::header_text(*parsed, "Retry-After").empty()) << c.what;
        EXPECT_EQ(sip_test::header_text(*parsed, "User-Agent"), "vorn") << c.what;
    }
}

TEST(OverloadAnswer, KeepsEveryViaAndTheToTagAndRepeatsItselfForARetransmission) {
    // The second Via header is passed inside the `via` argument, after a line break. Both must
    // come back, as the proxies on the way return a response by them.
    const std::string datagram = request(
        "SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKa\r\nVia: SIP/2.0/UDP 192.0.2.1;"
        "branch=z9hG4bKb",
        "", "<sip:bob@127.0.0.1>;tag=t9");
    const std::optional<sipua::OverloadAnswer> built = answer(datagram);
    ASSERT_TRUE(built);
    const sip_test::MessagePtr parsed = sip_test::parse_message(built->text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(osip_list_size(&parsed->vias), 2);
    // A tag already in To is copied, not replaced by one the answer makes up.
    EXPECT_EQ(sip_test::to_tag(*parsed), "t9");
    // Building twice from the same bytes must give the same text, so nothing in it may depend on
    // chance or on an earlier call.
    EXPECT_EQ(answer(datagram)->text, built->text);
    // Another request (another branch) gets another tag.
    const std::optional<sipua::OverloadAnswer> first =
        answer(request("SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKa"));
    // It differs from the first request only in the last letter of its branch, so the branch alone
    // must change the To tag.
    const std::optional<sipua::OverloadAnswer> other =
        answer(request("SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKc"));
    ASSERT_TRUE(other && first);
    EXPECT_NE(sip_test::to_tag(*sip_test::parse_message(other->text)),
              sip_test::to_tag(*sip_test::parse_message(first->text)));
}

TEST(OverloadAnswer, IsNotBuiltForRequestsItCannotCopyPlainly) {
    // This Via is answered in the first case of the copying test, so a refusal below comes from
    // the one thing its case changes.
    const std::string via = "SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKa";
    // Most cases are legal SIP that would need real parsing to copy. A numeric host other than the
    // source is still answered, with received added, but a host name is not; port 70000 is above
    // the highest possible, 65535.
    const struct {
        const char *what;
        std::string datagram;
    } cases[] = {
        {"two Vias in one header", request(via + ", SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKb")},
        {"a quoted Via parameter", request(via + ";x=\"a;b\"")},
        {"an IPv6 sent-by", request("SIP/2.0/UDP [::1]:5070;branch=z9hG4bKa")},
        {"a host name", request("SIP/2.0/UDP phone.example:5070;branch=z9hG4bKa")},
        {"a port out of range", request("SIP/2.0/UDP 127.0.0.2:70000;branch=z9hG4bKa")},
        {"another transport", request("SIP/2.0/TCP 127.0.0.2:5070;branch=z9hG4bKa")},
        {"no Via",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\nFrom: <sip:b@h>;tag=1\r\nTo: <sip:b@h>\r\n"
         "Call-ID: c\r\nCSeq: 1 REGISTER\r\n\r\n"},
        {"From twice", request(via, "From: <sip:eve@127.0.0.1>;tag=e\r\n")},
        {"no Call-ID",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: " + via +
             "\r\nFrom: <sip:b@h>;tag=1\r\nTo: <sip:b@h>\r\nCSeq: 1 REGISTER\r\n\r\n"},
        {"a folded To", request(via, "", "<sip:bob@127.0.0.1>\r\n ;x=1")},
        {"a To without its closing bracket", request(via, "", "<sip:bob@127.0.0.1")},
    };
    for (const auto &c : cases) {
        // No answer at all is expected, rather than one with parts left out.
        EXPECT_FALSE(answer(c.datagram)) << c.what;
    }
}
