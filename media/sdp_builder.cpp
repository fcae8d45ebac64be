// The SDP offers and answers of a call. Each builds a new RTP session on a new port and sets
// the payload the call will use.
#include <sys/time.h>

#include <memory>
#include <string>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "media/payload_numbers.h"
#include "media/rtp_session.h"
#include "media/telephone_events.h"
#include "sipua/osip_ptr.h"

namespace {

using sipua::SdpPtr;

// The builder takes ownership of the text it is given.
char *dup(const std::string &text) {
    return osip_strdup(text.c_str());
}

// Seconds and microseconds of the time of day, run together: the session id and version.
std::string session_id() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return std::to_string(now.tv_sec) + std::to_string(now.tv_usec);
}

// The session lines and the audio media line, still without payloads.
SdpPtr new_sdp(const char *session_name, const std::string &address, int port) {
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0) {
        return nullptr;
    }
    SdpPtr sdp(raw);
    const std::string id = session_id();
    sdp_message_v_version_set(raw, dup("0"));
    sdp_message_o_origin_set(raw, dup("-"), dup(id), dup(id), dup("IN"), dup("IP4"), dup(address));
    sdp_message_s_name_set(raw, dup(session_name));
    sdp_message_c_connection_add(raw, -1, dup("IN"), dup("IP4"), dup(address), nullptr, nullptr);
    sdp_message_t_time_descr_add(raw, dup("0"), dup("0"));
    sdp_message_m_media_add(raw, dup("audio"), dup(std::to_string(port)), nullptr, dup("RTP/AVP"));
    return sdp;
}

// A payload under `number`: on the media line, its rtpmap and, when it has parameters, its
// fmtp.
void add_payload(sdp_message_t *sdp, int number, const KnownPayload &known) {
    const std::string text = std::to_string(number);
    sdp_message_m_payload_add(sdp, 0, dup(text));
    sdp_message_a_attribute_add(sdp, 0, dup("rtpmap"), dup(text + " " + known.encoding));
    if (known.format != nullptr) {
        sdp_message_a_attribute_add(sdp, 0, dup("fmtp"), dup(text + " " + known.format));
    }
}

// Telephone-events under their number, and in the session's profile so that the stream knows
// them when they arrive.
void add_telephone_event(VORN_Driver_SIP_RTP *rtp, sdp_message_t *sdp, TelephoneEvent events) {
    const std::string number = std::to_string(events.number);
    sdp_message_m_payload_add(sdp, 0, dup(number));
    sdp_message_a_attribute_add(sdp, 0, dup("rtpmap"),
                                dup(number + " telephone-event/" + std::to_string(events.rate)));
    sdp_message_a_attribute_add(sdp, 0, dup("fmtp"), dup(number + " 0-16"));
    std::lock_guard<std::mutex> session_guard(rtp->session_lock);
    set_profile_payload(rtp->profile.get(), events.number, telephone_event_type(events.rate));
}

// Whether a payload of the offer takes its telephone-events at `rate`.
bool offers_event_rate(VORN_Driver_SIP *driver, int rate) {
    for (const std::string &key : driver->payload_list) {
        const KnownPayload *known = find_known_payload(driver->get_payload2number(key));
        if (known != nullptr && known->event_rate == rate) {
            return true;
        }
    }
    return false;
}

// The attributes that close both: silence suppression, packet time and direction (none for
// the mode "none", nor for an unset mode, which the session treats as send-and-receive).
void add_closing_attributes(sdp_message_t *sdp, unsigned int packet_size, const std::string &mode) {
    sdp_message_a_attribute_add(sdp, 0, dup("silencesupp"), dup("off - - - -"));
    sdp_message_a_attribute_add(sdp, 0, dup("ptime"),
                                dup(std::to_string(static_cast<int>(packet_size))));
    if (!mode.empty() && mode != "none") {
        sdp_message_a_attribute_add(sdp, 0, dup(mode), nullptr);
    }
}

std::string to_text(sdp_message_t *sdp) {
    char *text = nullptr;
    if (sdp_message_to_str(sdp, &text) != 0 || text == nullptr) {
        return {};
    }
    std::string result = text;
    osip_free(text);
    return result;
}

// A new session on a new port, and the lines of an SDP that announces it; null, logged, when
// no port could be bound.
SdpPtr start_sdp(VORN_Driver_SIP_RTP *rtp, const char *session_name) {
    rtp->create_rtp_session();
    const int port = rtp->bind_local_port();
    if (port < 0) {
        rtp->driver->vorn_log("error", "Cannot bind the RTP session to a local port");
        return nullptr;
    }
    return new_sdp(session_name, rtp->driver->sip_get_my_ip(), port);
}

// Our mode for the offer's first direction attribute; "sendrecv" without one.
std::string answer_mode(VORN_Driver_SIP *driver, sdp_media_t *media) {
    for (const SdpAttribute &attribute : media_attributes(media)) {
        driver->vorn_log("info", "Got SDP 'a' field with: %s", attribute.name.c_str());
        if (attribute.name == "sendonly") {
            return "recvonly";
        }
        if (attribute.name == "recvonly") {
            return "sendonly";
        }
        if (attribute.name == "sendrecv") {
            return "sendrecv";
        }
    }
    return "sendrecv";
}

}  // namespace

std::string VORN_Driver_SIP_RTP::build_initial_sdp() {
    SdpPtr sdp = start_sdp(this, "call");
    if (!sdp) {
        return {};
    }
    for (const std::string &key : driver->payload_list) {
        const int number = driver->get_payload2number(key);
        if (number < 0) {
            driver->vorn_log("error", "Codec %s is not supported", key.c_str());
            continue;
        }
        add_payload(sdp.get(), number, *find_known_payload(number));
    }
    payload =
        driver->payload_list.empty() ? -1 : driver->get_payload2number(driver->payload_list[0]);
    for (const TelephoneEvent &events : offered_events) {
        if (events.rate == narrowband_events.rate || offers_event_rate(driver, events.rate)) {
            add_telephone_event(this, sdp.get(), events);
        }
    }
    add_closing_attributes(sdp.get(), packet_size, streaming_mode);
    return to_text(sdp.get());
}

std::string VORN_Driver_SIP_RTP::build_answer_sdp(sdp_message_t *offer) {
    sdp_media_t *media = offer != nullptr ? sipua::get_audio_media(offer) : nullptr;
    set_streaming_mode(answer_mode(driver, media));
    SdpPtr sdp = start_sdp(this, "session");
    if (!sdp) {
        return {};
    }

    // The offered payloads that are loaded, in the offer's order; the first is the call's.
    payload = -1;
    encoded_numbers.clear();
    bool telephone_events = false;
    for (int number : media_payloads(media)) {
        // An offer of anything besides PCMU gets telephone-events in the answer.
        if (number != 0) {
            telephone_events = true;
        }
        if (const KnownPayload *known = take_offered_payload(media, number)) {
            add_payload(sdp.get(), number, *known);
            if (payload < 0) {
                payload = number;
            }
        }
    }
    if (payload < 0) {
        driver->vorn_log("error", "Cannot find any suitable codec");
        return {};
    }

    for (const SdpAttribute &attribute : media_attributes(media)) {
        if (attribute.name == "ptime") {
            set_packet_size(static_cast<unsigned int>(read_number(attribute.value)));
        }
    }
    if (telephone_events) {
        add_telephone_event(this, sdp.get(), call_telephone_event(media, call_payload(payload)));
    }
    add_closing_attributes(sdp.get(), packet_size, streaming_mode);
    return to_text(sdp.get());
}
