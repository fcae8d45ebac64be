// A layer and a scripted peer that call each other, for the call flow tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/fixtures/peer_call.h"

namespace sip_test {

struct IncomingCalls : ::testing::Test {
    explicit IncomingCalls(const sipua::Timing &timing = sipua::Timing());

    // Sends the INVITE and takes what it gives: 100, 101 and CALL_INVITE.
    sipua::EventPtr start_call(const std::string &headers = "");
    // Answers the call with 200 and an SDP body, and returns what the peer received.
    Received answer(int tid);
    // An established call: answered and ACKed; its CALL_INVITE.
    sipua::EventPtr establish();

    const sipua::Timing timing;
    std::unique_ptr<sipua::Stack> stack;
    SipPeer peer;
    PeerCall call;
};

struct FastIncomingCalls : IncomingCalls {
    FastIncomingCalls() : IncomingCalls(fast_timing()) {}
};

// A layer with fast timing whose calls go to a scripted peer.
struct OutgoingCalls : ::testing::Test {
    explicit OutgoingCalls(const sipua::Timing &timing = fast_timing());

    // Places a call to `to` (the peer by default) and returns what it received.
    Received place_call(SipPeer *to = nullptr);
    // The next event, expected of `type` for our call.
    sipua::EventPtr expect_event(int type);
    // A call the peer answered with 200 and we ACKed: its CALL_ANSWERED, and in `invite` what
    // the peer received.
    sipua::EventPtr establish(Received *invite);

    const sipua::Timing timing;
    std::unique_ptr<sipua::Stack> stack;
    SipPeer peer;
    int cid = 0;
};

// Waits for the layer to report the call released and then to hold nothing more.
void expect_released(sipua::Stack &stack, int cid);

}  // namespace sip_test
