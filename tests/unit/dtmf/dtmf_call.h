// A call on the wire for the DTMF tests: the calls' fixture (the driver on its UDP socket, the
// scripted peer that agent "gw" stands for), with the peer's audio at a far end that keeps
// every RTP packet, so that telephone-events can be read field by field.
#pragma once

#include <string>

#include "tests/unit/calls/call_fixture.h"
#include "tests/unit/dtmf/host_events.h"
#include "tests/unit/dtmf/raw_rtp.h"

class DtmfCall : public CallTest {
  protected:
    explicit DtmfCall(const std::string &agent_fields = "") : CallTest(agent_fields) {}

    // An incoming call from the peer, answered and acknowledged, its stream running towards
    // `far` (once its first packet has arrived); its call id, `name`. The port of the
    // driver's answer goes to `answered_port`.
    std::string established(sip_test::PeerCall &call, const std::string &name);
    // The peer hangs up and the driver hands the call back.
    void hang_up(sip_test::PeerCall &call, const std::string &id);

    RawRtp far{"127.0.0.3"};
    int answered_port = 0;
};
