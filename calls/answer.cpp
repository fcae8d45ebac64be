// The host's answers to an incoming call's INVITE: 180 Ringing, 183 Session Progress with early
// media, and 200 OK. Each answers on the transaction of the INVITE that created the call.
#include <cassert>

#include "calls/common.h"
#include "driver/command_map.h"
#include "media/rtp_session.h"
#include "sipua/osip_ptr.h"

namespace {

// Sends a response of `status` on transaction `tid` with `sdp` as its body; false when the
// layer can build or send none (the INVITE was answered or cancelled meanwhile).
bool send_sdp_answer(VORN_Driver_SIP &driver, int tid, int status, const std::string &sdp) {
    osip_message_t *answer = nullptr;
    if (driver.sip->call_build_answer(tid, status, &answer) != 0 || answer == nullptr) {
        return false;
    }
    set_sdp_body(answer, sdp);
    return driver.sip->call_send_answer(tid, status, answer) == 0;
}

}  // namespace

void VORN_Driver_SIP::execute_call_answer(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    const int tid = call_number(get_call(call_id), "tid");
    const sipua::SdpPtr offer(sip->get_remote_sdp_from_tid(tid));
    if (!offer) {
        answer_error(result, "cannot_get_sdp");
        return;
    }
    VORN_Driver_SIP_RTP *rtp = sip_set_rtp(call_id);
    if (!send_sdp_answer(*this, tid, 200, rtp->build_answer_sdp(offer.get()))) {
        answer_error(result, "invalid_operation");
        return;
    }
    answer_ok(result);
}

void VORN_Driver_SIP::execute_call_ringing(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    VORN_Call *call = get_call(call_id);
    sip->call_send_answer(call_number(call, "tid"), 180, nullptr);
    change_status(*this, call, "ringing", "ringing");
    answer_ok(result);
}

void VORN_Driver_SIP::execute_call_progress(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    const int tid = call_number(get_call(call_id), "tid");
    answer_ok(result);
    if (tid == 0) {
        return;
    }
    const sipua::SdpPtr offer(sip->get_remote_sdp_from_tid(tid));
    if (!offer) {
        return;
    }
    VORN_Driver_SIP_RTP *rtp = sip_set_rtp(call_id);
    if (send_sdp_answer(*this, tid, 183, rtp->build_answer_sdp(offer.get()))) {
        // Early media flows both ways before the call is answered.
        sip_start_audio(call_id);
    }
}
