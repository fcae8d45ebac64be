// Placing a call: the destination and its agent, what the INVITE and the host call carry, and
// the calls that cannot be placed, which leave nothing behind.
#include "tests/unit/calls/call_fixture.h"

// Drives the host's commands and compares three views of a call: the map a command returns, the
// properties of the host call, and the INVITE the peer receives. The call id and the INVITE are
// kept, since later commands and the peer's responses refer to them. Stopping the SIP layer comes
// last, because no call can be placed after it.
class OutgoingCalls : public CallTest {};

TEST_F(OutgoingCalls, CarryTheCallersNameOnTheWireButNotInTheirProperties) {
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_can_call, {{"to", "bob@127.0.0.3"}}),
              (vorn_map{{"_command", "ok"}, {"available", "true"}, {"aor", "gw"}}));
    const vorn_map started =
        run(&VORN_Driver_SIP::execute_call_start,
            {{"from", "alice"}, {"to", "bob@127.0.0.3"}, {"display-name", "Alice Smith"}});
    // Stops here on an error, as at("call-id") below would throw for a missing key.
    ASSERT_EQ(started.at("_command"), "ok");
    const std::string id = started.at("call-id");
    const sip_test::Received invite = peer.wait_for_request("INVITE");
    ASSERT_TRUE(invite);
    EXPECT_EQ(
        sip_test::header_text(*invite.message, "From").rfind("\"Alice Smith\" <sip:alice@", 0), 0u);
    EXPECT_EQ(property(id, "from"), "alice@127.0.0.1:5060");
    EXPECT_EQ(property(id, "display-name"), "");
    EXPECT_EQ(property(id, "tid"), "");
    EXPECT_EQ(property(id, "did"), "") << "until it is answered";
    EXPECT_NE(property(id, "cid"), "");
    EXPECT_EQ(
        rtp_value(
            id, [](VORN_Driver_SIP_RTP &rtp) { return rtp.get_streaming_mode(); }, std::string()),
        "sendrecv");
    EXPECT_EQ(events_of(id), std::vector<std::string>{"start"});

    // The host hangs up before any response has come. A CANCEL has to wait for a provisional one,
    // so the driver sends it only after the 180 below, which by then belongs to a closed call.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, id)["_command"], "ok");
    peer.respond(invite, 180, peer.contact_header());
    const sip_test::Received cancel = peer.wait_for_request("CANCEL");
    ASSERT_TRUE(cancel);
    peer.respond(cancel, 200);
    peer.respond(invite, 487);
    EXPECT_TRUE(host.wait_log("Received 180 (Ringing) for unknown or closed call", 5s));
    expect_released({audio_port(sip_test::body(*invite.message))});
}

TEST_F(OutgoingCalls, ThatCannotBePlacedLeaveNothingBehind) {
    for (const char *to : {"bob@10.9.9.9", "bob@127.0.0.1", "$nobody"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_can_call, {{"to", to}}),
                  (vorn_map{{"_command", "error"}, {"code", "unknown_destination"}}));
        EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_start, {{"from", "alice"}, {"to", to}}),
                  (vorn_map{{"_command", "error"}, {"code", "unknown_destination"}}));
    }

    // A layer that takes no more requests refuses the INVITE it built.
    driver.sip->quit();
    // The destination is one the first test could call, so the error comes from sending, not from
    // the lookup.
    EXPECT_EQ(
        run(&VORN_Driver_SIP::execute_call_start, {{"from", "alice"}, {"to", "bob@127.0.0.3"}}),
        (vorn_map{{"_command", "error"}, {"code", "cannot_send"}}));
    EXPECT_FALSE(peer.wait_for_any(quiet));
    expect_released({});
}
