// The RTP object's settings, its session and profile, and the session's local and remote ports.
#include "media/rtp_session.h"

#include <mutex>
#include <random>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "media/payload_numbers.h"
#include "media/rtp_signals.h"
#include "media/telephone_events.h"

namespace {

constexpr int first_port = 24000;
// A draw of 11999 gives the last pair, 24000 + 2 * 11999 = 47998, with 47999 beside it for RTCP.
constexpr int port_pairs = 12000;  // even ports 24000 to 47998

// Any other mode, "none" and the empty one included, becomes send-and-receive here.
int session_mode(const std::string &streaming_mode) {
    if (streaming_mode == "sendonly") {
        return RTP_SESSION_SENDONLY;
    }
    if (streaming_mode == "recvonly") {
        return RTP_SESSION_RECVONLY;
    }
    return RTP_SESSION_SENDRECV;
}

// A copy of the audio/video profile where 101 is telephone-event, 13 is PCMA (not comfort
// noise), and every number of the table has its clock rate. A payload matched by encoding
// gets the number a call's SDP gives it, when the call's stream starts.
RtpProfile *new_profile() {
    // The full clone copies the payload descriptions too, so replacing and destroying a slot below
    // leaves the library's global av_profile untouched.
    RtpProfile *profile = rtp_profile_clone_full(&av_profile);
    set_profile_payload(profile, narrowband_events.number, &payload_type_telephone_event);
    set_profile_payload(profile, 13, &payload_type_pcma8000);
    for (const KnownPayload &known : known_payloads()) {
        // Only empty slots are filled, so a number the audio/video profile already describes keeps
        // that description.
        if (!known.by_encoding && rtp_profile_get_payload(profile, known.number) == nullptr) {
            set_profile_payload(profile, known.number, known.rtp_type);
        }
    }
    return profile;
}

// A seed for each object's port draws. The system's source is opened once: opening it for
// every call cost more than the rest of the object's construction.
uint32_t random_seed() {
    static std::mutex lock;
    static std::random_device device;
    std::lock_guard<std::mutex> guard(lock);
    return device();
}

}  // namespace

// The slot gets a clone because `type` may be one of the library's static descriptions, which the
// profile must not own. The old entry is fetched before it is overwritten and destroyed only once
// the slot no longer points to it.
void set_profile_payload(RtpProfile *profile, int number, const PayloadType *type) {
    PayloadType *old = rtp_profile_get_payload(profile, number);
    rtp_profile_set_payload(profile, number, payload_type_clone(type));
    if (old != nullptr) {
        payload_type_destroy(old);
    }
}

VORN_Driver_SIP_RTP::VORN_Driver_SIP_RTP(VORN_Driver_SIP *driver)
    : driver(driver), config(driver->get_config()) {
    set_packet_size(20);
    adaptive_jitter_compensation =
        config->get_value("sip.rtp.adaptive-jitter-compensation") == "true";
    scheduling_mode = config->get_value("sip.rtp.scheduling-mode") == "true";
    time_jump_limit = read_number(config->get_value("sip.rtp.time-jump-limit"));
    jitter_compensation = read_number(config->get_value("sip.rtp.jitter-compensation"));
    port_draw = [random = std::minstd_rand(random_seed())]() mutable {
        return static_cast<uint32_t>(random());
    };
}

VORN_Driver_SIP_RTP::~VORN_Driver_SIP_RTP() {
    clear_rtp_session();
}

void VORN_Driver_SIP_RTP::set_packet_size(unsigned int size) {
    driver->vorn_log("debug", "Packet size set to %d msecs", static_cast<int>(size));
    packet_size = size;
}

// A session takes its mode when it is created, so a change here reaches the stream only with the
// next create_rtp_session.
void VORN_Driver_SIP_RTP::set_streaming_mode(std::string mode) {
    driver->vorn_log("debug", "Streaming mode set to '%s'", mode.c_str());
    streaming_mode = std::move(mode);
}

void VORN_Driver_SIP_RTP::create_rtp_session() {
    // This must come before the locks below: it takes both of them itself, and std::mutex cannot
    // be locked twice by one thread.
    clear_rtp_session();
    std::lock_guard<std::mutex> audio_guard(audio_lock);
    std::lock_guard<std::mutex> session_guard(session_lock);
    driver->vorn_log("debug", "New RTP session created with '%s' streaming",
                     streaming_mode.c_str());
    session.reset(rtp_session_new(session_mode(streaming_mode)));
    RtpSession *s = session.get();
    rtp_session_set_scheduling_mode(s, scheduling_mode);
    // The audio thread receives with session_lock held, so a receive must return at once when no
    // packet is there.
    rtp_session_set_blocking_mode(s, 0);
    rtp_session_enable_adaptive_jitter_compensation(s, adaptive_jitter_compensation);
    rtp_session_set_jitter_compensation(s, jitter_compensation);
    rtp_session_set_time_jump_limit(s, time_jump_limit);
    rtp_session_set_symmetric_rtp(s, 1);
    rtp_session_set_connected_mode(s, 1);
    // Without these a bind to a port in use would succeed, and a peer that restarts its
    // stream would lose its first second of audio.
    rtp_session_set_reuseaddr(s, 0);
    rtp_session_set_ssrc_changed_threshold(s, 0);
    // The signal handlers get back to this object through this pointer; they are connected below
    // with no user data of their own.
    rtp_session_set_data(s, this);

    profile.reset(new_profile());
    rtp_session_set_profile(s, profile.get());
    for (const RtpSignal &signal : rtp_signals) {
        rtp_session_signal_connect(s, signal.name, signal.handler, nullptr);
    }
}

void VORN_Driver_SIP_RTP::clear_rtp_session() {
    // The audio thread holds audio_lock for its whole run, so it has to be stopped first; waiting
    // for the lock before that would block until the stream ended by itself.
    audio_stop();
    std::lock_guard<std::mutex> audio_guard(audio_lock);
    std::lock_guard<std::mutex> session_guard(session_lock);
    if (session) {
        for (const RtpSignal &signal : rtp_signals) {
            rtp_session_signal_disconnect_by_callback(session.get(), signal.name, signal.handler);
        }
        // The session keeps a plain pointer to the profile, so it goes first.
        session.reset();
    }
    profile.reset();
    driver->vorn_log("info", "RTP session destroyed");
}

int VORN_Driver_SIP_RTP::bind_local_port() {
    std::lock_guard<std::mutex> session_guard(session_lock);
    if (!session) {
        return -1;
    }
    for (int draw = 0; draw < max_port_draws; ++draw) {
        // A draw of 30001 leaves 6001, which gives port 24000 + 12002 = 36002 and RTCP port 36003.
        // Doubling keeps the RTP port even.
        const int port = first_port + 2 * static_cast<int>(port_draw() % port_pairs);
        // A failed bind, such as to a port in use, just leads to the next draw.
        if (rtp_session_set_local_addr(session.get(), "0.0.0.0", port, port + 1) == 0) {
            return port;
        }
    }
    return -1;
}

void VORN_Driver_SIP_RTP::set_remote_addr(char *address, int port) {
    std::lock_guard<std::mutex> session_guard(session_lock);
    if (!session || address == nullptr) {
        return;
    }
    rtp_session_set_remote_addr(session.get(), address, port);
    // The reset drops queued packets and receive state, so nothing from before the new address
    // carries over into the stream.
    rtp_session_reset(session.get());
}
