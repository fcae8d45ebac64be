// A new offer inside an established call: the host's hold and resume (a re-INVITE of ours,
// answered through responses.cpp) and the far end's re-INVITE, answered here with 200.
#include <cassert>

#include "calls/common.h"
#include "driver/command_map.h"
#include "media/rtp_session.h"
#include "sipua/osip_ptr.h"

namespace {

// Sends a re-INVITE whose offer streams in `mode`. What cannot be done is answered with an
// error and leaves the call as it was: the audio goes on in its former mode.
void offer_streaming_mode(VORN_Driver_SIP &driver, vorn_map *command, vorn_map *result,
                          const char *mode) {
    const std::string call_id = command_value(command, "call-id");
    VORN_Call *call = driver.get_call(call_id);
    if (call == nullptr) {
        answer_error(result, "unknown_call");
        return;
    }
    VORN_Driver_SIP_RTP *rtp = find_rtp(driver, call_id);
    if (rtp == nullptr) {
        answer_error(result, "no_media");
        return;
    }
    const int did = call_number(call, "did");
    osip_message_t *built = nullptr;
    if (driver.sip->call_build_request(did, "INVITE", &built) != 0 || built == nullptr) {
        answer_error(result, "cannot_send");
        return;
    }
    sipua::MessagePtr reinvite(built);

    const std::string previous_mode = rtp->get_streaming_mode();
    rtp->set_streaming_mode(mode);
    // A new session on a new port; the audio stays stopped until the answer comes.
    const std::string offer = rtp->build_initial_sdp();
    if (!offer.empty()) {
        set_sdp_body(reinvite.get(), offer);
        if (driver.sip->call_send_request(did, reinvite.release()) >= 0) {
            answer_ok(result);
            return;
        }
    }
    rtp->set_streaming_mode(previous_mode);
    driver.sip_start_audio(call_id);
    answer_error(result, "cannot_send");
}

}  // namespace

void VORN_Driver_SIP::execute_call_hold(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    offer_streaming_mode(*this, command, result, "sendonly");
}

void VORN_Driver_SIP::execute_call_resume(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    offer_streaming_mode(*this, command, result, "sendrecv");
}

void VORN_Driver_SIP::sip_on_call_reinvite(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (!call_exists(call_id)) {
        // The host has ended the call and its media are gone or going: nothing may be made
        // anew for it.
        vorn_log("warn", "Received re-INVITE for unknown or closed call");
        sip->call_send_answer(event->tid, 481, nullptr);
        return;
    }
    sip_probe_sdp_in_message(event, true);
    VORN_Driver_SIP_RTP *rtp = sip_set_rtp(call_id);
    const sipua::SdpPtr offer(sipua::get_sdp_info(event->request));
    std::string sdp;
    if (offer) {
        sdp = rtp->build_answer_sdp(offer.get());
    }
    osip_message_t *answer = nullptr;
    if (sip->call_build_answer(event->tid, 200, &answer) != 0 || answer == nullptr) {
        return;
    }
    if (!offer) {
        // Without an offer the 200 carries ours, in the call's current direction.
        sdp = rtp->build_initial_sdp();
    }
    set_sdp_body(answer, sdp);
    sip->call_send_answer(event->tid, 200, answer);
}
