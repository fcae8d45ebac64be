// The host ends calls: the refusal reasons of an incoming call, and hanging up in every status
// of both directions. Each row ends with nothing of the call left.
#include <algorithm>

#include "tests/unit/calls/call_fixture.h"

namespace {

// One reason given by the host and the refusal expected for it: the SIP status on the wire and
// whether Retry-After comes with it.
struct RefusalRow {
    const char *reason;  // null: the command has no "reason"
    int status;
    bool retry_after;
};

void PrintTo(const RefusalRow &row, std::ostream *out) {
    *out << (row.reason != nullptr ? row.reason : "(none)");
}

class Refusals : public CallTest, public testing::WithParamInterface<RefusalRow> {};

// Runs one row from the INVITE to the released call. The peer acknowledges the refusal, since a
// final answer other than 2xx is repeated over UDP until its ACK arrives, and the host must have
// heard "failed" straight after "start".
TEST_P(Refusals, AnswerTheInviteWithTheirStatusAndEndTheCall) {
    const RefusalRow &row = GetParam();
    sip_test::PeerCall call(peer, driver_port, "in-refused@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-refused", peer_sdp(far_end.port())));
    vorn_map command = {{"call-id", "in-refused"}};
    // A null reason leaves the key out of the command altogether, which is a different case from
    // the row whose reason is the empty string.
    if (row.reason != nullptr) {
        command["reason"] = row.reason;
    }
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_failed, command), (vorn_map{{"_command", "ok"}}));
    const sip_test::Received refusal = peer.wait_for_response(row.status);
    ASSERT_TRUE(refusal);
    // The comparison with an empty text makes the rows without retry_after check that the header
    // is absent or blank, not merely skip it.
    EXPECT_EQ(sip_test::header_text(*refusal.message, "Retry-After"), row.retry_after ? "10" : "");
    peer.send(call.failure_ack());
    EXPECT_FALSE(call_alive("in-refused"));
    EXPECT_EQ(events_of("in-refused"), (std::vector<std::string>{"start", "failed"}));
    // The offer kept for a call that never got an RTP object goes with the call as well.
    expect_released({});
}

// The last three rows and "Busy" against "busy" fix the fallback: reasons are matched exactly,
// case included, and an unknown, empty or missing one gives 500.
INSTANTIATE_TEST_SUITE_P(
    Calls, Refusals,
    testing::Values(RefusalRow{"service", 503, true}, RefusalRow{"circuit-busy", 503, true},
                    RefusalRow{"forbidden", 403, false}, RefusalRow{"unavailable", 480, false},
                    RefusalRow{"busy", 486, false}, RefusalRow{"credit", 402, false},
                    RefusalRow{"decline", 603, false}, RefusalRow{"not-exists", 404, false},
                    RefusalRow{"bad-gateway", 502, false}, RefusalRow{"not-acceptable", 606, false},
                    RefusalRow{"Busy", 500, false}, RefusalRow{"", 500, false},
                    RefusalRow{nullptr, 500, false}),
    [](const auto &info) {
        const char *reason = info.param.reason;
        std::string name = reason == nullptr ? "Missing" : reason[0] == '\0' ? "Empty" : reason;
        // Test names may not contain a hyphen, so "circuit-busy" becomes "circuitbusy1". The index
        // keeps the names unique even where a file system or filter ignores case, as with "busy4"
        // and "Busy10".
        std::erase(name, '-');
        return name + std::to_string(info.index);
    });

// A call brought to a status, then hung up by the host: what the peer receives and what the
// host hears.
struct HangUpRow {
    const char *name;
    bool outgoing;
    const char *status;
    const char *on_the_wire;  // "603", "CANCEL" or "BYE"
    const char *event;
};

void PrintTo(const HangUpRow &row, std::ostream *out) {
    *out << row.name;
}

// Holds what the helpers leave behind for the test body: the call's id, the INVITE of an outgoing
// call, and the driver's audio port from each SDP it sent, so that the release check at the end
// covers them all.
class HangUps : public CallTest, public testing::WithParamInterface<HangUpRow> {
  protected:
    // Brings an incoming call to `status`; the driver's RTP ports go into `ports`.
    void incoming_to(const std::string &status, sip_test::PeerCall &call) {
        // An ASSERT in these helpers returns from the helper alone. The test body goes on, and its
        // own wait for the status is what stops it.
        ASSERT_TRUE(incoming(call, id, peer_sdp(far_end.port())));
        if (status == "ringing") {
            run(&VORN_Driver_SIP::execute_call_ringing, id);
            ASSERT_TRUE(peer.wait_for_response(180));
        }
        // Neither status has an answer from the driver yet, so ports stays empty and the release
        // check runs with no port to look for.
        if (status == "start" || status == "ringing") {
            return;
        }
        ports.push_back(audio_port(sip_test::body(*answer_and_ack(call, id).message)));
        if (status == "localhold") {
            hold_here();
        } else if (status == "remotehold") {
            // A second INVITE in the same dialog, offering sendonly, is how the far end puts the
            // driver on hold. The driver's 200 carries an SDP of its own, whose port is recorded
            // too.
            peer.send(call.invite(peer_sdp(far_end.port(), "0", "sendonly")));
            const sip_test::Received ok = peer.wait_for_response(200);
            ASSERT_TRUE(ok);
            ports.push_back(audio_port(sip_test::body(*ok.message)));
            peer.send(call.ack());
        }
    }

    // Brings an outgoing call to `status`; its INVITE goes into `invite`.
    void outgoing_to(const std::string &status) {
        // Replaces the default id, which belongs to incoming calls, so every later step in the
        // test acts on the placed call.
        id = place_call(&invite);
        ASSERT_TRUE(invite);
        ports.push_back(audio_port(sip_test::body(*invite.message)));
        const std::string contact = peer.contact_header();
        if (status == "start") {
            peer.respond(invite, 100);  // no status of its own: the CANCEL may go at once
            return;
        }
        if (status == "ringing") {
            peer.respond(invite, 180, contact);
            return;
        }
        // The Contact tells the driver where to send its later requests in the dialog, the BYE
        // among them. Once the ACK is in, "inprogress" needs no further step.
        peer.respond(invite, 200, contact + "Content-Type: application/sdp\r\n",
                     peer_sdp(far_end.port()));
        ASSERT_TRUE(peer.wait_for_request("ACK"));
        if (status == "localhold") {
            hold_here();
        } else if (status == "remotehold") {
            peer.send(peer_request(invite, "INVITE", 1, peer_sdp(far_end.port(), "0", "sendonly")));
            const sip_test::Received ok = peer.wait_for_response(200);
            ASSERT_TRUE(ok);
            ports.push_back(audio_port(sip_test::body(*ok.message)));
            peer.send(peer_request(invite, "ACK", 1));
        }
    }

    // The host holds the call and the peer accepts.
    void hold_here() {
        // Needs id to name an answered call. The command returns before the far end has agreed;
        // the peer then answers the driver's re-INVITE with recvonly, and the ACK closes the
        // exchange, so no hold negotiation is pending when the hang-up starts.
        vorn_map held = run(&VORN_Driver_SIP::execute_call_hold, id);
        EXPECT_EQ(held["_command"], "ok") << held["code"];
        const sip_test::Received reinvite = wait_for_reinvite();
        ASSERT_TRUE(reinvite);
        ports.push_back(audio_port(sip_test::body(*reinvite.message)));
        peer.respond(reinvite, 200, "Content-Type: application/sdp\r\n",
                     peer_sdp(far_end.port(), "0", "recvonly"));
        ASSERT_TRUE(peer.wait_for_request("ACK"));
    }

    std::string id = "in-hangup";
    sip_test::Received invite;
    std::vector<int> ports;
};

// Brings the call to the row's status, hangs up, and plays the far end's part of the ending the
// row names. The call must be gone for the host as soon as the command returns, before the peer
// has answered anything.
TEST_P(HangUps, EndTheCallAsItsStatusAsks) {
    const HangUpRow &row = GetParam();
    sip_test::PeerCall call(peer, driver_port, "in-hangup@127.0.0.3");
    if (row.outgoing) {
        outgoing_to(row.status);
    } else {
        incoming_to(row.status, call);
    }
    ASSERT_TRUE(wait_status(id, row.status));

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, id), (vorn_map{{"_command", "ok"}}));
    EXPECT_FALSE(call_alive(id));
    const std::string wire = row.on_the_wire;
    if (wire == "603") {
        EXPECT_TRUE(peer.wait_for_response(603));
        peer.send(call.failure_ack());
    } else {
        sip_test::Received request = peer.wait_for_request(wire);
        ASSERT_TRUE(request) << wire;
        peer.respond(request, 200);
        // CANCEL is a transaction of its own: the 200 answers only the CANCEL, while the INVITE
        // still needs its final answer, the 487, which the driver must acknowledge.
        if (wire == "CANCEL") {
            peer.respond(invite, 487);
            EXPECT_TRUE(peer.wait_for_request("ACK"));
        }
    }
    EXPECT_TRUE(wait_event(id, row.event));
    const std::vector<std::string> events = events_of(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), row.event);
    // A check on the last event alone would let "start", "cancelled", "cancelled" pass; the count
    // makes sure the ending is reported once.
    EXPECT_EQ(std::count(events.begin(), events.end(), row.event), 1);
    expect_released(ports);
}

// The rows follow one pattern: an unanswered call ends as "cancelled", by 603 when incoming and by
// CANCEL when outgoing, and an answered one ends as "finished" by BYE, held or not.
INSTANTIATE_TEST_SUITE_P(
    Calls, HangUps,
    testing::Values(HangUpRow{"InStart", false, "start", "603", "cancelled"},
                    HangUpRow{"InRinging", false, "ringing", "603", "cancelled"},
                    HangUpRow{"InInProgress", false, "inprogress", "BYE", "finished"},
                    HangUpRow{"InLocalHold", false, "localhold", "BYE", "finished"},
                    HangUpRow{"InRemoteHold", false, "remotehold", "BYE", "finished"},
                    HangUpRow{"OutStart", true, "start", "CANCEL", "cancelled"},
                    HangUpRow{"OutRinging", true, "ringing", "CANCEL", "cancelled"},
                    HangUpRow{"OutInProgress", true, "inprogress", "BYE", "finished"},
                    HangUpRow{"OutLocalHold", true, "localhold", "BYE", "finished"},
                    HangUpRow{"OutRemoteHold", true, "remotehold", "BYE", "finished"}),
    [](const auto &info) { return info.param.name; });

}  // namespace

class LateRefusals : public CallTest {};

// The failed command works on calls that can no longer be refused, first an answered incoming one
// and then an outgoing one that rings. The wire shows a hang-up, BYE or CANCEL, yet the host still
// hears "failed" and not "finished" or "cancelled".
TEST_F(LateRefusals, EndTheCallAsAHangUpWouldWhenNoRefusalCanBeSent) {
    // The INVITE has its 200 already: the refusal cannot go, the dialog is ended instead.
    sip_test::PeerCall call(peer, driver_port, "in-late@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-late", peer_sdp(far_end.port())));
    const sip_test::Received ok = answer_and_ack(call, "in-late");
    EXPECT_EQ(
        run(&VORN_Driver_SIP::execute_call_failed, {{"call-id", "in-late"}, {"reason", "busy"}}),
        (vorn_map{{"_command", "ok"}}));
    sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    peer.respond(bye, 200);
    EXPECT_EQ(events_of("in-late"), (std::vector<std::string>{"start", "answered", "failed"}));

    // A call of our own has no INVITE of the far end to refuse: it is cancelled.
    sip_test::Received invite;
    const std::string id = place_call(&invite);
    peer.respond(invite, 180, peer.contact_header());
    // Waiting here makes sure the driver has handled the 180 before the command is given;
    // otherwise "ringing" could be missing from the events compared below.
    ASSERT_TRUE(wait_event(id, "ringing"));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_failed, {{"call-id", id}, {"reason", "busy"}}),
              (vorn_map{{"_command", "ok"}}));
    sip_test::Received cancel = peer.wait_for_request("CANCEL");
    ASSERT_TRUE(cancel);
    peer.respond(cancel, 200);
    peer.respond(invite, 487);
    EXPECT_TRUE(peer.wait_for_request("ACK"));
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"start", "ringing", "failed"}));
    // Checked once, after both calls have ended, with the port from the driver's answer to the
    // first and from its offer in the second.
    expect_released(
        {audio_port(sip_test::body(*ok.message)), audio_port(sip_test::body(*invite.message))});
}

class Disposals : public CallTest {};

// The RTP object goes after the global lock; its audio thread uses the host call, so it must
// be stopped before the host call is deleted, also when no call_destroy stopped it.
TEST_F(Disposals, StopTheAudioBeforeTheHostCallGoes) {
    sip_test::PeerCall call(peer, driver_port, "in-dispose@127.0.0.3");
    ASSERT_TRUE(incoming(call, "in-dispose", peer_sdp(far_end.port())));
    const sip_test::Received ok = answer_and_ack(call, "in-dispose");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(wait_until(
        [&] {
            return rtp_value(
                       "in-dispose", [](VORN_Driver_SIP_RTP &rtp) { return rtp.audio_thread; },
                       pthread_t{0}) != 0;
        },
        5s));
    VORN_Call *host_call = nullptr;
    {
        VORN_GlobalLock lock;
        host_call = driver.get_call("in-dispose");
        driver.calls.erase("in-dispose");  // the host lets go of it with its audio running
    }
    ASSERT_NE(host_call, nullptr);
    driver.call_dispose(host_call);
    EXPECT_FALSE(rtp_value(
        "in-dispose", [](VORN_Driver_SIP_RTP &) { return true; }, false));
    EXPECT_FALSE(sdp_stored("in-dispose"));

    peer.send(call.request("BYE"));
    EXPECT_TRUE(peer.wait_for_response(200));
    EXPECT_TRUE(wait_event("in-dispose", "finished"));
    expect_released({audio_port(sip_test::body(*ok.message))});
}
