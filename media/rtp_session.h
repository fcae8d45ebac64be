// The media of one call: its RTP session and payload profile, its media settings (packet size,
// streaming mode, jitter and timing) and its audio thread. One object per call with media,
// kept in the driver's rtp_table.
//
// Threads and locks. The call-control code (event loop or host thread, under the host's global
// lock) builds the SDP, binds the call and starts and stops the audio. The audio thread moves
// the call's audio and runs the session's signal handlers inside its receive. Three locks,
// always taken in this order:
//   control_lock  starting and stopping the audio thread;
//   audio_lock    held by the audio thread for its whole run, and around replacing the session,
//                 so that a session is never replaced under a running stream;
//   session_lock  around every use of the session and of `timestamp`: the audio turn's send and
//                 receive, binding and replacing the session. The signal handlers run with it
//                 held and must not take it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <ortp/ortp.h>
#include <osipparser2/sdp_message.h>

#include "host/vorn.h"

class VORN_Driver_SIP;
struct KnownPayload;

class VORN_Driver_SIP_RTP {
  public:
    explicit VORN_Driver_SIP_RTP(VORN_Driver_SIP *driver);
    ~VORN_Driver_SIP_RTP();
    VORN_Driver_SIP_RTP(const VORN_Driver_SIP_RTP &) = delete;
    VORN_Driver_SIP_RTP &operator=(const VORN_Driver_SIP_RTP &) = delete;

    // rtp_session.cpp: settings, the session and its port.
    int get_time_jump_limit() { return time_jump_limit; }
    int get_jitter_compensation() { return jitter_compensation; }
    bool get_adaptive_jitter_compensation() { return adaptive_jitter_compensation; }
    bool get_scheduling_mode() { return scheduling_mode; }
    unsigned int get_packet_size() { return packet_size; }
    void set_packet_size(unsigned int size);
    std::string get_streaming_mode() { return streaming_mode; }
    void set_streaming_mode(std::string mode);
    // Stops the audio and replaces the session by a new, unbound one for the streaming mode.
    void create_rtp_session();
    // Stops the audio and releases the session and its profile, if any.
    void clear_rtp_session();
    // Binds the session to a free even port from 24000 to 47998 and returns it; -1 when no
    // session exists or `max_port_draws` random draws all failed.
    int bind_local_port();
    void set_remote_addr(char *address, int port);

    // codec_table.cpp: takes the codec of `payload` for both directions; -1 when none is loaded.
    int load_codecs();

    // sdp_payloads.cpp: the loaded payload that `number` of a received SDP's `media` stands
    // for (offered_payload), kept in encoded_numbers when it is matched by encoding; null for
    // none. And the payload a number stands for in this call: by encoded_numbers, else by the
    // table; null for none.
    const KnownPayload *take_offered_payload(sdp_media_t *media, int number);
    const KnownPayload *call_payload(int number);

    // sdp_builder.cpp: each builds a new session on a new port; "" when no port can be bound
    // (or, for the answer, when no offered payload is loaded).
    std::string build_initial_sdp();
    std::string build_answer_sdp(sdp_message_t *offer);

    // dtmf/send.cpp: plays a digit of `duration` (in 1/8000 s) into the stream once an audio
    // thread has picked the call's codec: through the library's sender, timestamp unchanged,
    // or packet by packet, the timestamp then moved past the event. Called with the global
    // lock held (it guards the call's SDP and payload); both take session_lock.
    void send_dtmf(char digit, unsigned int duration);
    void send_dtmf_strict(char digit, unsigned int duration);

    // audio_stream.cpp: binds the host call (packet size from its agent, payload from its
    // stored SDP) and starts and stops the audio thread. audio_end asks the thread to end
    // without waiting for it; the next audio_stop or audio_start, or the destructor, joins it.
    void set_call(VORN_Call *call);
    void audio_start();
    void audio_stop();
    void audio_end();

    struct SessionDeleter {
        void operator()(RtpSession *session) const { rtp_session_destroy(session); }
    };
    struct ProfileDeleter {
        void operator()(RtpProfile *profile) const { rtp_profile_destroy(profile); }
    };

    // Fields, in this order. clear_rtp_session releases the session before its profile.
    std::unique_ptr<RtpSession, SessionDeleter> session;
    std::unique_ptr<RtpProfile, ProfileDeleter> profile;  // the session's own copy
    VORN_Driver_SIP *driver;
    VORN_Codec *send_codec = nullptr;  // set by load_codecs; the same object as recv_codec
    VORN_Codec *recv_codec = nullptr;
    XMLConfig *config;
    bool adaptive_jitter_compensation;
    bool scheduling_mode;
    int time_jump_limit;
    int jitter_compensation;        // milliseconds
    unsigned int packet_size = 0;   // milliseconds of audio per RTP packet
    std::string streaming_mode;     // "sendrecv", "sendonly", "recvonly", "none" or empty
    std::atomic<bool> stop{false};  // asks the audio thread to end
    pthread_t audio_thread = 0;     // 0 while none is recorded
    uint32_t timestamp = 0;         // RTP timestamp of the stream, under session_lock
    VORN_Call *call = nullptr;
    int payload = -1;  // RTP payload number in use, -1 for none
    // The numbers the last SDP received gave payloads matched by encoding (Opus), set when an
    // answer is built and when the call is bound.
    std::map<int, const KnownPayload *> encoded_numbers;
    std::mutex audio_lock;
    std::mutex session_lock;
    std::mutex control_lock;

    // What the running stream started with, taken by audio_start: the mode and packet size
    // may be set for the next stream while one runs.
    bool stream_mute = true;
    unsigned int stream_packet_size = 20;

    // How late the audio thread's sleeps (the host call's pacing) may end: the kernel then
    // ends the sleeps of many calls on one timer interrupt instead of taking one per call and
    // frame. A quarter of a millisecond is little beside a frame of 20 ms.
    static constexpr unsigned long timer_slack_ns = 250000;

    // The random draws of bind_local_port; tests replace it.
    static constexpr int max_port_draws = 100;
    std::function<uint32_t()> port_draw;
};
