// What a full intake may shed before osip parses it.
#include <gtest/gtest.h>

#include <string>

#include "sipua/header_lines.h"

TEST(HeaderLines, SheddableRequests) {
    const std::string rest =
        "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKx\r\nCall-ID: c\r\nCSeq: 1 M\r\n";
    const struct {
        std::string datagram;
        bool sheddable;
    } cases[] = {
        {"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + rest + "\r\n", true},
        {"INVITE sip:bob@127.0.0.1 SIP/2.0\r\n" + rest + "\r\n", true},
        // Credentials are served first, in any case of their name.
        {"REGISTER sip:127.0.0.1 SIP/2.0\r\n" + rest + "authorization : Digest x\r\n\r\n", false},
        {"INVITE sip:bob@127.0.0.1 SIP/2.0\r\n" + rest + "Proxy-Authorization: Digest x\r\n\r\n",
         false},
        // What ends what the layer holds, and answers.
        {"ACK sip:bob@127.0.0.1 SIP/2.0\r\n" + rest + "\r\n", false},
        {"CANCEL sip:bob@127.0.0.1 SIP/2.0\r\n" + rest + "\r\n", false},
        {"SIP/2.0 200 OK\r\n" + rest + "\r\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sipua::sheddable_request(sipua::split_headers(c.datagram)), c.sheddable)
            << c.datagram;
    }
}
