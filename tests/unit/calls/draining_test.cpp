// Draining before a stop, on the wire: while the "drain" command is on, the peer's OPTIONS
// and new INVITEs are answered 503, as a proxy's probe and calls would be; the calls up and
// the host's own calls go on; once it is off, calls are taken again.
#include "tests/unit/calls/call_fixture.h"

class Draining : public CallTest {
  protected:
    // The "drain" command with `keys`, through execute as the host sends it.
    vorn_map drain(const vorn_map &keys) {
        vorn_map command = keys;
        command["_command"] = "drain";
        vorn_map result;
        VORN_GlobalLock lock;
        EXPECT_TRUE(driver.execute(&command, &result));
        return result;
    }

    // Whether the peer's OPTIONS (Call-ID `call_id`) is answered with `status`.
    bool probe_answered(const std::string &call_id, int status) {
        peer.send("OPTIONS sip:127.0.0.1:" + std::to_string(driver_port) +
                  " SIP/2.0\r\nVia: " + peer.via() +
                  "\r\nFrom: <sip:probe@127.0.0.3>;tag=probe\r\nTo: <sip:127.0.0.1>\r\n"
                  "Call-ID: " +
                  call_id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        const sip_test::Received answer = peer.wait_for_response(status);
        return answer && sip_test::call_id(*answer.message) == call_id;
    }
};

TEST_F(Draining, RefusesProbesAndNewCallsWhileTheCallsUpGoOn) {
    EXPECT_EQ(
        drain({}),
        (vorn_map{{"_command", "error"}, {"code", "missing_parameter"}, {"parameter", "enabled"}}));
    EXPECT_TRUE(probe_answered("probe-1", 200)) << "nothing changed";

    sip_test::PeerCall up(peer, driver_port, "up@127.0.0.3");
    ASSERT_TRUE(incoming(up, "up", peer_sdp(far_end.port())));
    ASSERT_TRUE(answer_and_ack(up, "up"));

    EXPECT_EQ(drain({{"enabled", "true"}}), (vorn_map{{"_command", "ok"}}));
    EXPECT_TRUE(logged("Draining: new calls are refused"));
    EXPECT_TRUE(probe_answered("probe-2", 503));

    sip_test::PeerCall refused(peer, driver_port, "refused@127.0.0.3");
    peer.send(refused.invite(peer_sdp(far_end.port())));
    const sip_test::Received unavailable = peer.wait_for_response(503);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(sip_test::call_id(*unavailable.message), "refused@127.0.0.3");
    EXPECT_EQ(sip_test::header_text(*unavailable.message, "Retry-After"), "10");
    peer.send(refused.failure_ack());
    EXPECT_TRUE(logged("Refused call 'refused' while draining"));
    EXPECT_TRUE(events_of("refused").empty());

    // The host may still place calls (a bridge's other leg), and the call up ends as usual.
    sip_test::Received invite;
    const std::string placed = place_call(&invite);
    ASSERT_TRUE(invite);
    peer.respond(invite, 486);
    EXPECT_TRUE(wait_event(placed, "busy"));
    peer.send(up.request("BYE"));
    EXPECT_TRUE(peer.wait_for_response(200));
    EXPECT_TRUE(wait_event("up", "finished"));

    EXPECT_EQ(drain({{"enabled", "false"}}), (vorn_map{{"_command", "ok"}}));
    EXPECT_TRUE(logged("Taking new calls"));
    EXPECT_TRUE(probe_answered("probe-3", 200));
    sip_test::PeerCall again(peer, driver_port, "again@127.0.0.3");
    EXPECT_TRUE(incoming(again, "again", peer_sdp(far_end.port())));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "again")["_command"], "ok");
}
