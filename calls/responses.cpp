// The answers to our INVITEs (a call's first INVITE and the hold and resume re-INVITEs) as the
// host's call statuses and events.
#include "calls/common.h"
#include "media/rtp_session.h"

namespace {

// A request failure reported without any response (timer B or a transport error) stands for
// the 408 that the far end never sent.
constexpr int request_timeout = 408;

// Keeps the SDP of the response, if any, and binds the call's RTP object to it, so that the
// payload follows the far end's answer; the audio is left as it is.
void keep_answer_sdp(VORN_Driver_SIP &driver, sipua::Event *event, const std::string &call_id) {
    driver.sip_probe_sdp_in_message(event, false);
    if (find_sdp(driver, call_id) != nullptr) {
        driver.sip_set_rtp(call_id);
    }
}

// A final failure ends the call. After the call's first INVITE the layer has nothing left of
// it; after a re-INVITE the dialog is up, and it is ended with a BYE so that the far end does
// not stay in a call that the host no longer has.
void end_failed_call(VORN_Driver_SIP &driver, const std::string &call_id) {
    VORN_Call *call = driver.get_call(call_id);
    const bool established = !call->get_property("did").empty();
    const int cid = call_number(call, "cid");
    const int did = call_number(call, "did");
    driver.call_destroy(call_id);
    if (established) {
        driver.sip->call_terminate(cid, did);
    }
}

}  // namespace

void VORN_Driver_SIP::sip_on_call_ringing(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (!call_exists(call_id)) {
        vorn_log("warn", "Received 180 (Ringing) for unknown or closed call");
        return;
    }
    // Early media is kept and bound; its audio waits for the answer.
    keep_answer_sdp(*this, event, call_id);
    change_status(*this, get_call(call_id), "ringing", "ringing");
}

void VORN_Driver_SIP::sip_on_call_answered(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    VORN_Driver_SIP_RTP *rtp = find_rtp(*this, call_id);
    if (rtp == nullptr || !call_exists(call_id)) {
        vorn_log("warn", "Received 200 (OK) for unknown or closed call");
        return;
    }
    osip_message_t *ack = nullptr;
    sip->call_build_ack(event->did, &ack);
    if (ack != nullptr) {
        fix_route(ack);
        sip->call_send_ack(event->did, ack);
    }

    VORN_Call *call = get_call(call_id);
    // Our hold offers "sendonly"; our resume "sendrecv".
    if (!change_hold(*this, call, rtp->get_streaming_mode() == "sendonly", "localhold")) {
        call->set_property("did", int2str(event->did));
        change_status(*this, call, "inprogress", "answered");
    }
    // Every answer to a new offer names the far end's port anew (its session is new too).
    keep_answer_sdp(*this, event, call_id);
    sip_start_audio(call_id);
}

void VORN_Driver_SIP::sip_on_call_requestfailure(sipua::Event *event) {
    const int status = event->response != nullptr ? osip_message_get_status_code(event->response)
                                                  : request_timeout;
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (!call_exists(call_id)) {
        vorn_log("warn", "Received 4xx for unknown or closed call");
        return;
    }
    if (status == 480) {
        raise_call_event(call_id, "refused");
    } else if (status == 486) {
        raise_call_event(call_id, "busy");
    }
    end_failed_call(*this, call_id);
}

void VORN_Driver_SIP::sip_on_call_serverfailure(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (!call_exists(call_id)) {
        vorn_log("warn", "Received 5xx for unknown or closed call");
        return;
    }
    change_status(*this, get_call(call_id), "failed", "failed");
}

void VORN_Driver_SIP::sip_on_call_globalfailure(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (!call_exists(call_id)) {
        vorn_log("warn", "Received 6xx for unknown or closed call");
        return;
    }
    raise_call_event(call_id, "failed");
    end_failed_call(*this, call_id);
}
