// Calls on the wire: a started driver (its event loop, its SIP layer on 127.0.0.1 with short
// timers, the PCMU and PCMA plug-ins) in the test process with the capturing host, and a
// scripted peer on 127.0.0.3 that the agent "gw" stands for (trusted, friend-linked, its port
// the peer's), with an RTP far end on the same address. The test plays the host: it sends the
// commands holding the global lock, and the host's own thread delivers the call events and disposes
// of the calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_sip.h"
#include "media/rtp_session.h"
#include "platform/call_audio.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/peer_call.h"
#include "tests/fixtures/wait.h"
#include "tests/unit/calls/rtp_peer.h"

using namespace std::chrono_literals;
using sip_test::wait_until;

typedef void (VORN_Driver_SIP::*Command)(vorn_map *command, vorn_map *result);

// An SDP of the peer: one audio stream at `address`:`port` with the payloads `payloads`
// ("0 8"), and the direction attribute `direction` unless empty.
std::string peer_sdp(int port, const std::string &payloads = "0", const std::string &direction = "",
                     const std::string &address = "127.0.0.3");

// The port of the audio media line of an SDP text; -1 without one.
int audio_port(const std::string &sdp);
// The direction attribute of an SDP text ("sendrecv", "sendonly", ...); "" without one.
std::string direction(const std::string &sdp);

class CallTest : public ::testing::Test {
  protected:
    // `agent_fields`: more elements of the gw agent item (e.g. "<max-calls>1</max-calls>").
    explicit CallTest(const std::string &agent_fields = "");
    ~CallTest() override;

    // Runs a host command with the global lock held, as the host runs it.
    vorn_map run(Command command, const vorn_map &arguments);
    vorn_map run(Command command, const std::string &call_id) {
        return run(command, vorn_map{{"call-id", call_id}});
    }

    // The call events of `call_id` delivered so far, once the host has delivered the rest.
    std::vector<std::string> events_of(const std::string &call_id);
    bool wait_event(const std::string &call_id, const std::string &name,
                    std::chrono::milliseconds timeout = 5s) {
        return host.wait_call_event(call_id, name, timeout);
    }
    // Waits until the host has handed the call back (call_destroy2 ran).
    bool wait_destroyed(const std::string &call_id);
    bool call_alive(const std::string &call_id);
    std::string status_of(const std::string &call_id);
    bool wait_status(const std::string &call_id, const std::string &status);
    std::string property(const std::string &call_id, const char *key);
    // What `read` gives of the call's RTP object, read under the global lock; `otherwise` when
    // the call has none.
    template <typename T, typename Read>
    T rtp_value(const std::string &call_id, Read read, T otherwise) {
        VORN_GlobalLock lock;
        const auto found = driver.rtp_table.find(call_id);
        return found == driver.rtp_table.end() ? otherwise : read(*found->second);
    }
    bool sdp_stored(const std::string &call_id);
    // Whether a log line's whole text matches the regular expression `pattern`.
    bool logged(const std::string &pattern);

    // Sets what the host call plays and keeps what it receives (under the global lock).
    void play_tone_and_record(const std::string &call_id, double frequency);
    std::vector<int16_t> recording(const std::string &call_id);

    // A call from the peer (Call-ID `call_id`) whose INVITE carries `sdp`; true once the host
    // got "start". `call` learns the driver's tag from its 101.
    bool incoming(sip_test::PeerCall &call, const std::string &call_id, const std::string &sdp);
    // The host answers the incoming call, the peer ACKs; the 200 the peer received.
    sip_test::Received answer_and_ack(sip_test::PeerCall &call, const std::string &call_id);

    // A call placed by the host to the peer; its call id, and in `invite` what the peer got.
    std::string place_call(sip_test::Received *invite);
    // A request of the peer inside the dialog of the driver's INVITE `invite`, answered by the
    // peer with its tag: From the INVITE's To, To the INVITE's From, to the driver's Contact.
    std::string peer_request(const sip_test::Received &invite, const std::string &method, int cseq,
                             const std::string &sdp = "");

    // The driver's next re-INVITE within `timeout`: retransmissions of its first INVITE (no To
    // tag) and of `previous` are skipped.
    sip_test::Received wait_for_reinvite(const sip_test::Received *previous = nullptr,
                                         sip_test::Duration timeout = 5s);

    // After every call has ended: the layer holds no call, dialog or transaction; no RTP
    // object or SDP is left; the audio threads are gone and `ports` (the RTP ports the driver
    // offered) can be bound again. An RtpPeer of the test's own must be gone by then.
    void expect_released(const std::vector<int> &ports);

    sip_test::SipPeer peer{"127.0.0.3"};
    RtpPeer far_end;  // the peer's audio
    vorn::CapturingHost host;
    VORN_Driver_SIP driver;
    int driver_port = 0;
    size_t threads_before = 0;  // of the process, once the driver runs
    // Long enough for what the layer would still send or repeat to arrive.
    const sip_test::Duration quiet = sip_test::silence_window(sip_test::fast_timing());
};

// Whether this process holds no UDP socket on a port nor on the RTCP port above it.
bool port_free(int port);
// The threads of the process.
size_t thread_count();
