// What crosses on the wire: an ACK that never comes, a CANCEL after our 200, a caller who gives
// up while the host answers, BYEs from both ends at once, a re-INVITE behind our BYE, and the
// 2xx that a far end repeats or that a second fork sends.
#include "tests/unit/calls/call_fixture.h"

// Forces orders of messages that normal timing would seldom give. Where the host must act before
// the event loop reports something, a test holds VORN_GlobalLock: the SIP layer still answers the
// peer on its own, so the peer's wait for a response proves the message has arrived, while the
// driver's handling of it stays pending. Commands are then called on the driver directly, inside
// the lock. Once it is released the pending event runs, and the tests compare the resulting events
// and check that the media is released.
class Races : public CallTest {};

TEST_F(Races, AnAckThatNeverComesEndsTheCall) {
    sip_test::PeerCall call(peer, driver_port, "in-noack@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-noack", peer_sdp(far_end.port())));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_answer, "in-noack")["_command"], "ok");
    const sip_test::Received ok = peer.wait_for_response(200);
    ASSERT_TRUE(ok);
    sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye) << "the layer gives up on the ACK";
    peer.respond(bye, 200);
    EXPECT_TRUE(wait_event("in-noack", "finished"));
    // "answered" is raised by the ACK, not by sending the 200, so this call goes from "start"
    // straight to "finished".
    EXPECT_EQ(events_of("in-noack"), (std::vector<std::string>{"start", "finished"}));
    expect_released({audio_port(sip_test::body(*ok.message))});
}

TEST_F(Races, ACancelCrossingOurAnswerLeavesTheCallUp) {
    sip_test::PeerCall call(peer, driver_port, "in-late-cancel@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-late-cancel", peer_sdp(far_end.port())));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_answer, "in-late-cancel")["_command"], "ok");
    const sip_test::Received ok = peer.wait_for_response(200);
    ASSERT_TRUE(ok);
    peer.send(call.cancel());  // sent before the peer saw the 200
    // The 200 has already completed the INVITE, so the CANCEL matches nothing pending and gets
    // 481; the call then carries on with the ACK as usual.
    EXPECT_TRUE(peer.wait_for_response(481));
    call.learn(ok);
    peer.send(call.ack());
    EXPECT_TRUE(wait_event("in-late-cancel", "answered"));
    EXPECT_GT(far_end.count_arriving(300ms), 5u);
    peer.send(call.request("BYE"));
    EXPECT_TRUE(wait_event("in-late-cancel", "finished"));
    EXPECT_EQ(events_of("in-late-cancel"),
              (std::vector<std::string>{"start", "answered", "finished"}));
    expect_released({audio_port(sip_test::body(*ok.message))});
}

TEST_F(Races, TheCallerGivingUpWhileTheHostAnswersEndsTheCall) {
    sip_test::PeerCall call(peer, driver_port, "in-gone@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-gone", peer_sdp(far_end.port())));
    vorn_map answered;
    {
        // The event loop waits for the lock: the host answers before it hears of the CANCEL.
        VORN_GlobalLock lock;
        peer.send(call.cancel());
        const sip_test::Received cancelled = peer.wait_for_response(200);
        ASSERT_TRUE(cancelled);
        // A 200 could also be the answer to the INVITE; the CSeq method shows that it is the
        // CANCEL's.
        EXPECT_EQ(sip_test::cseq(*cancelled.message), "1 CANCEL");
        // Waiting for the 487 makes sure the INVITE has its final response before the host's
        // command below tries to answer it.
        ASSERT_TRUE(peer.wait_for_response(487));
        vorn_map command = {{"call-id", "in-gone"}};
        driver.execute_call_answer(&command, &answered);
    }
    EXPECT_EQ(answered, (vorn_map{{"_command", "error"}, {"code", "invalid_operation"}}));
    peer.send(call.failure_ack());
    // Only with the lock released can the event loop report the CANCEL and close the call. The
    // caller's giving up is "finished", whereas a host that hangs up an unanswered call gets
    // "cancelled".
    EXPECT_TRUE(wait_event("in-gone", "finished"));
    EXPECT_FALSE(peer.wait_for_response(200, quiet)) << "no answer after the 487";
    EXPECT_EQ(events_of("in-gone"), (std::vector<std::string>{"start", "finished"}));
    expect_released({});
}

TEST_F(Races, ByesFromBothEndsEndTheCallOnce) {
    // The peer's BYE first, still unhandled when the host hangs up.
    sip_test::PeerCall first(peer, driver_port, "in-bye-1@127.0.0.3");
    ASSERT_TRUE(incoming(first, "in-bye-1", peer_sdp(far_end.port())));
    const sip_test::Received first_ok = answer_and_ack(first, "in-bye-1");
    {
        VORN_GlobalLock lock;
        peer.send(first.request("BYE"));
        ASSERT_TRUE(peer.wait_for_response(200));
        vorn_map command = {{"call-id", "in-bye-1"}};
        vorn_map result;
        // The dialog is already over on the wire, yet the driver has not handled its end, so the
        // command still succeeds.
        driver.execute_call_finished(&command, &result);
        EXPECT_EQ(result["_command"], "ok");
    }
    // Waited for twice, because the hang-up and the peer's BYE, handled after the lock is
    // released, raise one "finished" each.
    EXPECT_TRUE(wait_event("in-bye-1", "finished"));
    EXPECT_TRUE(wait_event("in-bye-1", "finished"));
    EXPECT_FALSE(peer.wait_for_request("BYE", quiet)) << "the dialog had ended";
    EXPECT_EQ(events_of("in-bye-1"),
              (std::vector<std::string>{"start", "answered", "finished", "finished"}));

    // Our BYE first; the peer's crosses it.
    sip_test::PeerCall second(peer, driver_port, "in-bye-2@127.0.0.3");
    ASSERT_TRUE(incoming(second, "in-bye-2", peer_sdp(far_end.port())));
    const sip_test::Received second_ok = answer_and_ack(second, "in-bye-2");
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "in-bye-2")["_command"], "ok");
    const sip_test::Received ours = peer.wait_for_request("BYE");
    ASSERT_TRUE(ours);
    // Our BYE has ended the dialog on the driver's side, so this one is refused with 481 and
    // raises no second "finished", unlike the first case.
    peer.send(second.request("BYE"));
    EXPECT_TRUE(peer.wait_for_response(481));
    peer.respond(ours, 200);
    EXPECT_EQ(events_of("in-bye-2"), (std::vector<std::string>{"start", "answered", "finished"}));
    expect_released({audio_port(sip_test::body(*first_ok.message)),
                     audio_port(sip_test::body(*second_ok.message))});
}

TEST_F(Races, AReinviteForACallTheHostEndedMakesNoMedia) {
    // A re-INVITE reported after the host ended the call and its media were released: as the
    // event loop meets it when the host's hang-up and disposal run between the re-INVITE's
    // arrival and its turn.
    const std::string reinvite =
        "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.3:5060;branch=z9hG4bKx\r\n"
        "From: <sip:alice@127.0.0.3>;tag=a\r\nTo: <sip:bob@127.0.0.1>;tag=b\r\n"
        "Call-ID: in-ended@127.0.0.3\r\nCSeq: 2 INVITE\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " +
        std::to_string(peer_sdp(far_end.port()).size()) + "\r\n\r\n" + peer_sdp(far_end.port());
    // The event is built by hand and no call "in-ended" is ever opened, so the handler meets a
    // re-INVITE with no call behind it. osip_message_init has to allocate the message before the
    // parser can fill it.
    sipua::Event event;
    event.type = sipua::EXOSIP_CALL_REINVITE;
    osip_message_init(&event.request);
    ASSERT_EQ(osip_message_parse(event.request, reinvite.data(), reinvite.size()), 0);
    {
        VORN_GlobalLock lock;
        driver.sip_on_call_reinvite(&event);
    }
    EXPECT_TRUE(host.has_log("Received re-INVITE for unknown or closed call", "warn"));
    expect_released({});
}

TEST_F(Races, ARepeated2xxAndASecondForksAreAckedWithoutNewEvents) {
    sip_test::Received invite;
    const std::string id = place_call(&invite);
    ASSERT_TRUE(invite);
    const std::string headers = peer.contact_header() + "Content-Type: application/sdp\r\n";
    peer.respond(invite, 200, headers, peer_sdp(far_end.port()));
    EXPECT_TRUE(wait_event(id, "answered"));
    const sip_test::Received ack = peer.wait_for_request("ACK");
    ASSERT_TRUE(ack);

    // The same To tag makes this a repeat of the first 2xx; the equal branch below shows that the
    // ACK went out again as before, not on a new branch.
    peer.respond(invite, 200, headers, peer_sdp(far_end.port()));
    const sip_test::Received again = peer.wait_for_request("ACK");
    ASSERT_TRUE(again) << "a repeated 2xx gets the ACK again";
    EXPECT_EQ(sip_test::top_via_parameter(*again.message, "branch"),
              sip_test::top_via_parameter(*ack.message, "branch"));

    // Another To tag means another dialog for the same INVITE. The driver must confirm it with an
    // ACK and then end it with a BYE, leaving the first dialog alone.
    peer.respond(invite, 200, headers, peer_sdp(far_end.port()), "fork2");
    const sip_test::Received fork_ack = peer.wait_for_request("ACK");
    ASSERT_TRUE(fork_ack);
    EXPECT_EQ(sip_test::to_tag(*fork_ack.message), "fork2");
    const sip_test::Received fork_bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(fork_bye);
    EXPECT_EQ(sip_test::to_tag(*fork_bye.message), "fork2");
    peer.respond(fork_bye, 200);

    EXPECT_EQ(status_of(id), "inprogress");
    EXPECT_GT(far_end.count_arriving(300ms), 5u);
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, id)["_command"], "ok");
    const sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    // The first answer's tag shows that the fork did not replace the dialog the call belongs to.
    EXPECT_EQ(sip_test::to_tag(*bye.message), peer.tag());
    peer.respond(bye, 200);
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"start", "answered", "finished"}));
    expect_released({audio_port(sip_test::body(*invite.message))});
}
