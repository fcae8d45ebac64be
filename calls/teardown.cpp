// The end of a call: the host hangs up or refuses, the far end hangs up, and the two stages of
// release. call_destroy asks the audio to stop and hands the call back to the host at once;
// call_dispose waits for the audio to end and frees the RTP object and the stored SDP when the
// host lets go of the call.
#include <cassert>
#include <memory>

#include "calls/common.h"
#include "driver/command_map.h"
#include "media/rtp_session.h"

namespace {

// The SIP status of each refusal reason; every other reason, the empty one included, is 500.
struct Refusal {
    const char *reason;
    int status;
};

const Refusal refusals[] = {
    {"service", 503},     {"circuit-busy", 503},   {"forbidden", 403}, {"unavailable", 480},
    {"busy", 486},        {"credit", 402},         {"decline", 603},   {"not-exists", 404},
    {"bad-gateway", 502}, {"not-acceptable", 606},
};
constexpr int other_refusal = 500;

int refusal_status(const std::string &reason) {
    for (const Refusal &refusal : refusals) {
        if (reason == refusal.reason) {
            return refusal.status;
        }
    }
    return other_refusal;
}

}  // namespace

void VORN_Driver_SIP::execute_call_finished(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    VORN_Call *call = get_call(call_id);
    const int cid = call_number(call, "cid");
    const int did = call_number(call, "did");
    const std::string status = call->get_status();
    call_destroy(call_id);
    sip->call_terminate(cid, did);
    raise_call_event(call_id, status == "start" || status == "ringing" ? "cancelled" : "finished");
    answer_ok(result);
}

void VORN_Driver_SIP::execute_call_failed(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    VORN_Call *call = get_call(call_id);
    const int tid = call_number(call, "tid");
    const int status = refusal_status(command_value(command, "reason"));
    int sent = 0;
    if (status == unavailable_for_now) {
        osip_message_t *answer = build_unavailable_for_now(*this, tid);
        if (answer == nullptr) {
            answer_ok(result);
            return;
        }
        sent = sip->call_send_answer(tid, status, answer);
    } else {
        sent = sip->call_send_answer(tid, status, nullptr);
    }
    if (sent != 0) {
        // Too late for a refusal (the INVITE was answered, or the call is our own): the call
        // is ended as a hang-up ends it, so that SIP does not keep what the host dropped.
        sip->call_terminate(call_number(call, "cid"), call_number(call, "did"));
    }
    raise_call_event(call_id, "failed");
    answer_ok(result);
    call_destroy(call_id);
}

void VORN_Driver_SIP::sip_on_call_closed(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    // A second INVITE under a live call's Call-ID opens a SIP call of its own, which the host
    // never saw: its end is not the live call's.
    VORN_Call *call = get_call(call_id);
    if (call != nullptr && call_number(call, "cid") != event->cid) {
        vorn_log("warn", "Received close of another SIP call under call id '%s'", call_id.c_str());
        return;
    }
    raise_call_event(call_id, "finished");
    call_destroy(call_id);
}

void VORN_Driver_SIP::call_destroy(std::string call_id) {
    assert(vorn_lock_held());  // its callers, commands and handlers, hold the global lock
    if (!call_exists(call_id)) {
        return;
    }
    // Only asked to end here: call_dispose waits for the audio thread, outside the global lock
    // that every call's set-up and end here waits for.
    if (VORN_Driver_SIP_RTP *rtp = find_rtp(*this, call_id)) {
        rtp->audio_end();
    }
    call_destroy2(call_id);
}

void VORN_Driver_SIP::call_dispose(VORN_Call *call) {
    std::unique_ptr<VORN_Driver_SIP_RTP> released;
    {
        VORN_GlobalLock lock;
        const std::string call_id = call->get_id();
        const auto rtp = rtp_table.find(call_id);
        if (rtp != rtp_table.end()) {
            released.reset(rtp->second);
            rtp_table.erase(rtp);
        }
        // Also the SDP of a call that never had an RTP object (refused before any answer).
        const auto sdp = sdp_table.find(call_id);
        if (sdp != sdp_table.end()) {
            sdp_message_free(sdp->second);
            sdp_table.erase(sdp);
        }
        if (!released) {
            call_dispose2(call);
            return;
        }
    }
    // Out of rtp_table nothing else reaches the object: its audio thread is waited for and its
    // session (the sockets) closed without the global lock. The thread uses the host call, which
    // goes only after it.
    released.reset();
    VORN_GlobalLock lock;
    call_dispose2(call);
}
