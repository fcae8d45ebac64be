// A call's SIP side tied to its media: the latest SDP of the far end, the call's one RTP object
// bound to its host call, and the audio pointed at the far end's address.
#include "calls/common.h"
#include "driver/numbers.h"
#include "media/rtp_session.h"
#include "sipua/osip_ptr.h"

namespace {

// Where an SDP asks for the audio to go; port 0 without an audio media description.
struct AudioTarget {
    std::string address;
    int port = 0;
};

AudioTarget audio_target(sdp_message_t *sdp) {
    AudioTarget target;
    if (const sdp_connection_t *connection = sipua::get_audio_connection(sdp)) {
        target.address = connection->c_addr != nullptr ? connection->c_addr : "";
    }
    if (const sdp_media_t *media = sipua::get_audio_media(sdp)) {
        target.port = read_number(media->m_port != nullptr ? media->m_port : "");
    }
    return target;
}

// An address and port that RTP may be sent to. 0.0.0.0 is the old way of putting a call on
// hold, and port 0 a refused stream: neither asks for packets (RFC 3264 sections 8.4, 6).
bool streams_to(const AudioTarget &target) {
    return !target.address.empty() && target.address != "0.0.0.0" && target.port > 0 &&
           target.port <= 65535;
}

// Of the event's messages, the one whose SDP is the far end's: the response, or the request
// when that is the far end's own INVITE. The request of an answer to our INVITE is ours.
sipua::SdpPtr far_end_sdp(const sipua::Event &event) {
    sipua::SdpPtr sdp(event.response != nullptr ? sipua::get_sdp_info(event.response) : nullptr);
    const bool request_is_far_ends =
        event.type == sipua::EXOSIP_CALL_INVITE || event.type == sipua::EXOSIP_CALL_REINVITE;
    if (!sdp && request_is_far_ends && event.request != nullptr) {
        sdp.reset(sipua::get_sdp_info(event.request));
    }
    return sdp;
}

}  // namespace

void VORN_Driver_SIP::sip_probe_sdp_in_message(sipua::Event *event, bool start) {
    sipua::SdpPtr found = far_end_sdp(*event);
    if (!found) {
        return;
    }
    const std::string call_id = sip_get_msg_call_id(event->request);
    const AudioTarget target = audio_target(found.get());
    // The layer's parsed copy is the driver's own: it is kept as it is.
    sdp_message_t *&stored = sdp_table[call_id];
    if (stored != nullptr) {
        sdp_message_free(stored);
    }
    stored = found.release();
    vorn_log("info", "New SDP for call '%s' = %s:%d", call_id.c_str(), target.address.c_str(),
             target.port);
    if (start) {
        sip_set_rtp(call_id);
        sip_start_audio(call_id);
    }
}

VORN_Driver_SIP_RTP *VORN_Driver_SIP::sip_set_rtp(const std::string &call_id) {
    VORN_Driver_SIP_RTP *&rtp = rtp_table[call_id];
    if (rtp == nullptr) {
        rtp = new VORN_Driver_SIP_RTP(this);
    }
    rtp->set_call(get_call(call_id));
    return rtp;
}

void VORN_Driver_SIP::sip_start_audio(const std::string &call_id) {
    VORN_Driver_SIP_RTP *rtp = find_rtp(*this, call_id);
    if (rtp == nullptr) {
        vorn_log("warn", "Trying to start audio in a closed call (CPU overload?)");
        return;
    }
    rtp->audio_stop();
    sdp_message_t *sdp = find_sdp(*this, call_id);
    if (sdp == nullptr) {
        vorn_log("warn", "Call started without SDP or closed immediately");
        return;
    }
    if (sipua::get_audio_media(sdp) == nullptr) {
        vorn_log("warn", "Cannot get media from SDP");
        return;
    }
    AudioTarget target = audio_target(sdp);
    if (!streams_to(target)) {
        vorn_log("info", "No RTP towards %s:%d for call '%s': audio stays stopped",
                 target.address.c_str(), target.port, call_id.c_str());
        return;
    }
    vorn_log("info", "Starting RTP with %s:%d", target.address.c_str(), target.port);
    rtp->set_remote_addr(target.address.data(), target.port);
    rtp->audio_start();
}
