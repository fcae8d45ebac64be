// The handlers of a session's signals. Each finds its VORN_Driver_SIP_RTP through the session's
// user data and runs on the audio thread, inside the receive, with session_lock held.
#pragma once

#include <ortp/ortp.h>

// A packet arrived with another payload number: restart the host call's audio timing.
void VORN_Driver_SIP_RTP_on_payload_change(RtpSession *session, void *, void *, void *);
// The end of a received telephone-event: the host hears "call-dtmf".
void VORN_Driver_SIP_RTP_on_telephone_event(RtpSession *session, void *event, void *, void *);
// A new source took over the stream.
void VORN_Driver_SIP_RTP_on_ssrc_changed(RtpSession *session, void *, void *, void *);
void VORN_Driver_SIP_RTP_on_timestamp_jump(RtpSession *session, void *, void *, void *);
void VORN_Driver_SIP_RTP_on_network_error(RtpSession *session, void *, void *, void *);

struct RtpSignal {
    const char *name;
    RtpCallback handler;
};

// The signals connected on every new session, in connection order.
inline constexpr RtpSignal rtp_signals[] = {
    {"payload_type_changed", VORN_Driver_SIP_RTP_on_payload_change},
    {"telephone-event", VORN_Driver_SIP_RTP_on_telephone_event},
    {"ssrc_changed", VORN_Driver_SIP_RTP_on_ssrc_changed},
    {"timestamp_jump", VORN_Driver_SIP_RTP_on_timestamp_jump},
    {"network_error", VORN_Driver_SIP_RTP_on_network_error},
};
