// What a call does when its session signals a change in the received stream. The signals fire
// only inside the audio thread's receive, and that thread runs only with a host call bound.
#include "media/rtp_signals.h"

#include <cstdint>

#include "driver/driver_sip.h"
#include "media/rtp_session.h"
#include "media/telephone_events.h"

namespace {

VORN_Driver_SIP_RTP *owner(RtpSession *session) {
    return static_cast<VORN_Driver_SIP_RTP *>(rtp_session_get_data(session));
}

}  // namespace

void VORN_Driver_SIP_RTP_on_payload_change(RtpSession *session, void *, void *, void *) {
    VORN_Driver_SIP_RTP *rtp = owner(session);
    rtp->driver->vorn_log("warn", "Payload has been set to '%d'",
                          rtp_session_get_recv_payload_type(session));
    rtp->call->resync();
}

void VORN_Driver_SIP_RTP_on_telephone_event(RtpSession *session, void *event, void *, void *) {
    VORN_Driver_SIP_RTP *rtp = owner(session);
    vorn_map dtmf{{"event", "call-dtmf"}, {"call-id", rtp->call->get_id()}};
    const std::string code = dtmf_digit(static_cast<int>(reinterpret_cast<intptr_t>(event)));
    if (!code.empty()) {
        dtmf["code"] = code;
    }
    rtp->driver->raise_event(&dtmf);
}

void VORN_Driver_SIP_RTP_on_ssrc_changed(RtpSession *session, void *, void *, void *) {
    owner(session)->driver->vorn_log("debug", "SSRC has changed");
    rtp_session_reset(session);
}

void VORN_Driver_SIP_RTP_on_timestamp_jump(RtpSession *session, void *, void *, void *) {
    VORN_Driver_SIP_RTP *rtp = owner(session);
    rtp->driver->vorn_log("debug", "Timestamp jump detected. Resyncing");
    rtp_session_resync(session);
    rtp->call->resync();
}

void VORN_Driver_SIP_RTP_on_network_error(RtpSession *, void *, void *, void *) {}
