/*
 * Brings a call up until audio reaches the far end, and takes it down again with a BYE from the
 * peer.
 */
#include "tests/unit/dtmf/dtmf_call.h"

std::string DtmfCall::established(sip_test::PeerCall &call, const std::string &name) {
    EXPECT_TRUE(incoming(call, name, peer_sdp(far.port(), "0 101")));
    const sip_test::Received ok = answer_and_ack(call, name);
    // Without an answer there is no message to read, so the port becomes 0.
    answered_port = ok ? audio_port(sip_test::body(*ok.message)) : 0;
    EXPECT_TRUE(
        far.wait([](const std::vector<RtpPacket> &packets) { return !packets.empty(); }, 5s));
    peer.drain();  // the answer's retransmissions, if any came before the ACK
    return name;
}

void DtmfCall::hang_up(sip_test::PeerCall &call, const std::string &id) {
    peer.send(call.request("BYE"));
    EXPECT_TRUE(peer.wait_for_response(200));
    EXPECT_TRUE(wait_destroyed(id));
}
