// Incoming calls: an INVITE that opens a dialog becomes a host call. The far end's ACK of our
// 2xx (to that INVITE or to a re-INVITE of either call direction) starts the audio and reports
// the call answered, held by the far end or resumed.
#include "calls/common.h"
#include "media/rtp_session.h"

namespace {

// The streaming mode our answer took from the far end's offer says the far end holds the call:
// an offer of "sendonly" (the usual hold) gives us "recvonly", an offer of "recvonly" gives
// us "sendonly".
bool held_by_far_end(const std::string &streaming_mode) {
    return streaming_mode == "recvonly" || streaming_mode == "sendonly";
}

}  // namespace

void VORN_Driver_SIP::sip_on_call_invite(sipua::Event *event) {
    const std::string tid = int2str(event->tid);
    const std::string did = int2str(event->did);
    const std::string cid = int2str(event->cid);
    const std::string call_id = sip_get_msg_call_id(event->request);
    if (call_exists(call_id)) {
        return;
    }
    if (draining) {
        vorn_log("info", "Refused call '%s' while draining", call_id.c_str());
        sip->call_send_answer(event->tid, unavailable_for_now,
                              build_unavailable_for_now(*this, event->tid));
        return;
    }
    const std::string aor = sip_get_aor_by_request(event->request, false);
    if (!sip_aor_can_call(aor)) {
        sip->call_send_answer(event->tid, 606, nullptr);
        vorn_log("warn", "Cannot accept call '%s' because the aor is full", call_id.c_str());
        return;
    }

    VORN_Call *call = new VORN_Call(this, call_id);
    calls[call_id] = call;
    call->set_status("start");
    const std::string from = sip_get_msg_from(event->request);
    call->set_property("dir", "in");
    call->set_property("tid", tid);
    call->set_property("did", did);
    call->set_property("cid", cid);
    call->set_property("display-name", sip_get_displayname(from));
    call->set_property("from", sip_get_uri(from));
    call->set_property("from2", sip_get_uri(sip_get_msg_from2(event->request)));
    call->set_property("from3", sip_get_uri(sip_get_msg_from3(event->request)));
    call->set_property("from4", sip_get_uri(sip_get_msg_from4(event->request)));
    call->set_property("to", sip_get_username(sip_get_msg_to(event->request)));
    call->set_property("aor", aor);
    sip_probe_sdp_in_message(event, false);
    raise_call_event(call_id, "start");
}

void VORN_Driver_SIP::sip_on_call_ack(sipua::Event *event) {
    const std::string call_id = sip_get_msg_call_id(event->request);
    VORN_Driver_SIP_RTP *rtp = find_rtp(*this, call_id);
    if (rtp == nullptr || !call_exists(call_id)) {
        vorn_log("warn", "Received ACK for unknown or closed call");
        return;
    }
    sip_start_audio(call_id);
    VORN_Call *call = get_call(call_id);
    if (!change_hold(*this, call, held_by_far_end(rtp->get_streaming_mode()), "remotehold")) {
        change_status(*this, call, "inprogress", "answered");
    }
}
