// DTMF from the host into a call, in the way its agent's "dtmf_mode" names: RFC 2833
// telephone-events sent by the RTP library ("rfc2833") or packet by packet ("rfc2833-strict"),
// or a SIP INFO within the call's dialog ("info").
#include <algorithm>
#include <cassert>
#include <cstdio>

#include <ortp/telephonyevents.h>

#include "driver/command_map.h"
#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "media/payload_numbers.h"
#include "media/rtp_session.h"
#include "media/telephone_events.h"

namespace {

constexpr int agent_duration_rate = 8000;  // an agent's "dtmf_duration" counts 1/8000 s
constexpr unsigned int min_event_step_ms = 10;
constexpr unsigned int max_event_step_ms = 60;
constexpr uint8_t event_volume = 10;
constexpr int end_repeats = 3;
constexpr uint32_t max_event_duration = 0xffff;  // the field is 16 bits wide

VORN_Driver_SIP_RTP *call_rtp(VORN_Driver_SIP &driver, const std::string &call_id) {
    const auto found = driver.rtp_table.find(call_id);
    return found == driver.rtp_table.end() ? nullptr : found->second;
}

// What a digit needs to know of the call's stream: its telephone-events, as its SDP exchange
// agreed them, and its own clock rate. Read under the global lock, which guards the stored SDP
// and the call's payload.
struct StreamEvents {
    TelephoneEvent events;
    int stream_rate;
};

StreamEvents stream_events(VORN_Driver_SIP_RTP &rtp) {
    const KnownPayload *payload = rtp.call_payload(rtp.payload);
    sdp_media_t *media = nullptr;
    if (rtp.call != nullptr) {
        const auto stored = rtp.driver->sdp_table.find(rtp.call->get_id());
        if (stored != rtp.driver->sdp_table.end() && stored->second != nullptr) {
            media = sipua::get_audio_media(stored->second);
        }
    }
    return {call_telephone_event(media, payload),
            payload != nullptr ? payload->rtp_type->clock_rate : agent_duration_rate};
}

// An agent's duration at the events' clock, as long as the 16-bit field can carry.
uint32_t event_duration(unsigned int duration, int rate) {
    const uint64_t scaled =
        static_cast<uint64_t>(duration) * static_cast<uint64_t>(rate) / agent_duration_rate;
    return static_cast<uint32_t>(std::min<uint64_t>(scaled, max_event_duration));
}

}  // namespace

void VORN_Driver_SIP::execute_call_dtmf(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string call_id = command_value(command, "call-id");
    VORN_Call *call = get_call(call_id);
    if (call == nullptr) {
        answer_error(result, "unknown_call");
        return;
    }
    const std::string code = command_value(command, "code");
    if (code.empty()) {
        answer_error(result, "missing_parameter", "code");
        return;
    }
    // The lookup adds no record: a call without a configured agent has no mode.
    const auto agent = aor_table.find(call->get_property("aor"));
    const std::string mode = agent != aor_table.end() ? agent->second.dtmf_mode : "";
    const unsigned int duration =
        agent != aor_table.end()
            ? static_cast<unsigned int>(std::max(agent->second.dtmf_duration, 0))
            : 0;
    if (mode == "rfc2833") {
        sip_send_dtmf_rfc2833(call_id, code[0], duration);
    } else if (mode == "rfc2833-strict") {
        sip_send_dtmf_rfc2833_strict(call_id, code[0], duration);
    } else if (mode == "info") {
        if (!sip_send_dtmf_info(call_id, code[0], duration)) {
            answer_error(result, "cannot_send");
            return;
        }
    } else {
        answer_error(result, "unsupported_dtmf_mode");
        return;
    }
    answer_ok(result);
}

void VORN_Driver_SIP::sip_send_dtmf_rfc2833(const std::string &call_id, char digit,
                                            unsigned int duration) {
    if (VORN_Driver_SIP_RTP *rtp = call_rtp(*this, call_id)) {
        rtp->send_dtmf(digit, duration);
    }
}

void VORN_Driver_SIP::sip_send_dtmf_rfc2833_strict(const std::string &call_id, char digit,
                                                   unsigned int duration) {
    if (VORN_Driver_SIP_RTP *rtp = call_rtp(*this, call_id)) {
        rtp->send_dtmf_strict(digit, duration);
    }
}

bool VORN_Driver_SIP::sip_send_dtmf_info(const std::string &call_id, char digit,
                                         unsigned int duration) {
    VORN_Call *call = get_call(call_id);
    const int did = call != nullptr ? read_number(call->get_property("did")) : 0;
    osip_message_t *info = nullptr;
    if (sip->call_build_info(did, &info) != 0 || info == nullptr) {
        vorn_log("warn", "Cannot send DTMF INFO in call '%s'", call_id.c_str());
        return false;
    }
    char body[1024];
    const int length =
        snprintf(body, sizeof body, "Signal=%c\nDuration=%d\n", digit, static_cast<int>(duration));
    osip_message_set_body(info, body, static_cast<size_t>(std::min<int>(length, sizeof body - 1)));
    osip_message_set_content_type(info, "application/dtmf-relay");
    if (sip->call_send_request(did, info) < 0) {
        vorn_log("warn", "Cannot send DTMF INFO in call '%s'", call_id.c_str());
        return false;
    }
    return true;
}

void VORN_Driver_SIP_RTP::send_dtmf(char digit, unsigned int duration) {
    assert(vorn_lock_held());  // the DTMF command's, which guards the call's SDP and payload
    const StreamEvents stream = stream_events(*this);
    std::lock_guard<std::mutex> session_guard(session_lock);
    if (send_codec == nullptr || !session) {
        return;
    }
    RtpSession *s = session.get();
    rtp_session_set_send_telephone_event_payload_type(s, stream.events.number);
    rtp_session_send_dtmf2(s, digit, timestamp,
                           static_cast<int>(event_duration(duration, stream.events.rate)));
}

void VORN_Driver_SIP_RTP::send_dtmf_strict(char digit, unsigned int duration) {
    assert(vorn_lock_held());  // the DTMF command's, which guards the call's SDP and payload
    const StreamEvents stream = stream_events(*this);
    std::lock_guard<std::mutex> session_guard(session_lock);
    if (send_codec == nullptr || !session) {
        return;
    }
    const int event = dtmf_event(digit);
    if (event < 0) {
        driver->vorn_log("warn", "Bad dtmf: %c", digit);
        return;
    }
    // One packet's worth of the events' clock. The packet size may come from a peer's ptime,
    // which nothing bounds: a step of 0 would never end the event, a huge one would leave only
    // its end.
    const uint32_t step = std::clamp(packet_size, min_event_step_ms, max_event_step_ms) *
                          static_cast<uint32_t>(stream.events.rate) / 1000;
    const uint32_t length = event_duration(duration, stream.events.rate);
    // Rounded to the nearest step, halves up, and never past what the field carries.
    const uint32_t steps = std::min((2 * length + step) / (2 * step), max_event_duration / step);
    const uint32_t total = steps * step;

    RtpSession *s = session.get();
    rtp_session_set_send_telephone_event_payload_type(s, stream.events.number);
    // Each packet at the event's start timestamp; the first with the marker bit.
    const auto packet = [&](bool start, bool end, uint32_t elapsed) -> mblk_t * {
        mblk_t *made = rtp_session_create_telephone_event_packet(s, start ? 1 : 0);
        if (made != nullptr) {
            rtp_session_add_telephone_event(s, made, static_cast<uint8_t>(event), end ? 1 : 0,
                                            event_volume, static_cast<uint16_t>(elapsed));
        }
        return made;
    };
    // The start, then one packet a step until the event's last step: at least the start.
    for (uint32_t k = 0; k < std::max<uint32_t>(steps, 1); ++k) {
        mblk_t *made = packet(k == 0, false, k * step);
        if (made == nullptr) {
            return;
        }
        rtp_session_sendm_with_ts(s, made, timestamp);
    }
    mblk_t *end = packet(false, true, total);
    if (end == nullptr) {
        return;
    }
    // The end is sent three times as one packet: the repeats keep its sequence number.
    for (int repeat = 1; repeat < end_repeats; ++repeat) {
        rtp_session_sendm_with_ts(s, copymsg(end), timestamp);
        --s->rtp.snd_seq;
    }
    rtp_session_sendm_with_ts(s, end, timestamp);
    timestamp += static_cast<uint32_t>(static_cast<uint64_t>(total) *
                                       static_cast<uint64_t>(stream.stream_rate) /
                                       static_cast<uint64_t>(stream.events.rate));
}
