// Digits while the far end holds the call: the held stream is muted and sees no
// telephone-events. Resumed, the call hears the digits sent from then on, and none of those
// sent while it was held.
#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/dtmf/dtmf_call.h"

TEST_F(DtmfCall, NoDigitReachesTheHostWhileTheFarEndHoldsTheCall) {
    sip_test::PeerCall call(peer, driver_port, "held@127.0.0.3");
    const std::string id = established(call, "held");
    EventSender sender(far, answered_port);
    sender.event(1, {160}, 320);
    ASSERT_TRUE(host.wait_event("call-dtmf", 5s)) << "a digit before the hold";

    // A re-INVITE from the far end; our answer's port once its ACK came.
    const auto reinvite = [&](const char *direction, const char *event) {
        peer.send(call.invite(peer_sdp(far.port(), "0 101", direction)));
        const sip_test::Received ok = peer.wait_for_response(200);
        EXPECT_TRUE(ok);
        if (!ok) {
            return 0;
        }
        call.learn(ok);
        peer.send(call.ack());
        EXPECT_TRUE(wait_event(id, event));
        return audio_port(sip_test::body(*ok.message));
    };
    sender.target(reinvite("sendonly", "remotehold"));
    for (const int number : {2, 3}) {
        sender.event(number, {160}, 320);
        std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dtmf_events(host).size(), 1u) << "none while held";

    sender.target(reinvite("sendrecv", "resumed"));
    const size_t audio = of_type(far.packets(), 0).size();
    ASSERT_TRUE(far.wait([&](auto &packets) { return of_type(packets, 0).size() > audio; }, 5s));
    sender.event(4, {160}, 320);
    ASSERT_TRUE(wait_until([&] { return dtmf_events(host).size() >= 2; }, 5s));
    std::this_thread::sleep_for(100ms);
    const std::vector<vorn_map> events = dtmf_events(host);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("code"), "1");
    EXPECT_EQ(events[1].at("code"), "4");
    hang_up(call, id);
}
