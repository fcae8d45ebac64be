// A call's audio thread: binding the host call, starting and stopping the thread, and the
// thread's loop between the host call and the RTP session.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "driver/driver_sip.h"
#include "media/payload_numbers.h"
#include "media/rtp_session.h"

namespace {

constexpr unsigned int min_packet_size = 5;
constexpr unsigned int max_packet_size = 1000;
constexpr unsigned int agentless_packet_size = 20;
constexpr int bytes_per_ms = 32;  // room for 16-bit audio at 16 kHz
constexpr int host_rate = 8000;   // the host's linear audio
constexpr useconds_t idle_sleep_us = 250000;
constexpr size_t audio_thread_stack_size = 1024 * 1024;

// Read as unsigned, so that a negative size counts as too large.
unsigned int clamp_packet_size(unsigned int size) {
    return std::clamp(size, min_packet_size, max_packet_size);
}

// A codec's result, or 0 with a warning when it lies outside the buffer.
int checked_length(VORN_Driver_SIP *driver, const char *what, int length, int capacity) {
    if (length < 0 || length > capacity) {
        driver->vorn_log("warn", "Codec %s returned %d bytes for a %d byte buffer; frame dropped",
                         what, length, capacity);
        return 0;
    }
    return length;
}

// What the stream needs to know of the payload in use: its clock rate, which steps the RTP
// timestamps (the host's rate for a payload the table lacks), and how its coded audio divides
// into frames.
struct StreamPayload {
    explicit StreamPayload(const KnownPayload *known)
        : rate(known != nullptr ? known->rtp_type->clock_rate : host_rate),
          frame_bytes(known != nullptr ? known->frame_bytes : 0),
          frame_samples(known != nullptr ? known->frame_samples : 0) {}
    bool whole_packets() const { return frame_bytes == 0 || frame_samples == 0; }

    int rate;
    int frame_bytes;
    int frame_samples;
};

// The four buffers of one run, each of the same size.
struct AudioBuffers {
    explicit AudioBuffers(int size)
        : size(size),
          host_in(new (std::nothrow) char[size]),
          coded_out(new (std::nothrow) char[size]),
          coded_in(new (std::nothrow) char[size]),
          host_out(new (std::nothrow) char[size]) {}
    bool allocated() const { return host_in && coded_out && coded_in && host_out; }

    const int size;
    std::unique_ptr<char[]> host_in;    // read from the host call
    std::unique_ptr<char[]> coded_out;  // to send
    std::unique_ptr<char[]> coded_in;   // received
    std::unique_ptr<char[]> host_out;   // written to the host call
};

// One RTP packet due at the stream's timestamp, whole, into the coded input buffer; its
// length, 0 when none is due. A packet larger than the buffer cannot be decoded whole and is
// dropped. With session_lock held.
int receive_packet(VORN_Driver_SIP_RTP *rtp, AudioBuffers &buffers) {
    mblk_t *packet = rtp_session_recvm_with_ts(rtp->session.get(), rtp->timestamp);
    if (packet == nullptr) {
        return 0;
    }
    unsigned char *payload = nullptr;
    int length = rtp_get_payload(packet, &payload);
    if (length > buffers.size) {
        rtp->driver->vorn_log("warn", "RTP packet of %d bytes for a %d byte buffer dropped", length,
                              buffers.size);
        length = 0;
    }
    if (length > 0) {
        std::memcpy(buffers.coded_in.get(), payload, static_cast<size_t>(length));
    }
    freemsg(packet);
    return std::max(length, 0);
}

// What one decode can take, due at the stream's timestamp: whole frames whose audio fills at
// most the host output buffer (the library joins the packets due and keeps the rest of one for
// the next read), or one whole packet. Its length. With session_lock held.
int receive(VORN_Driver_SIP_RTP *rtp, AudioBuffers &buffers, const StreamPayload &payload) {
    if (payload.whole_packets()) {
        return receive_packet(rtp, buffers);
    }
    const int frames = buffers.size / (2 * payload.frame_samples);
    int have_more = 0;
    const int r = rtp_session_recv_with_ts(
        rtp->session.get(), reinterpret_cast<uint8_t *>(buffers.coded_in.get()),
        frames * payload.frame_bytes, rtp->timestamp, &have_more);
    return std::max(r, 0);
}

// Decodes the r received bytes and hands their audio to the host call; its length.
int deliver(VORN_Driver_SIP_RTP *rtp, AudioBuffers &buffers, int r) {
    const int d = checked_length(
        rtp->driver, "decode",
        rtp->recv_codec->decode(buffers.host_out.get(), buffers.size, buffers.coded_in.get(), r),
        buffers.size);
    rtp->call->send(buffers.host_out.get(), d);
    return d;
}

// One turn of an unmuted stream: n bytes of host audio out, what arrived back to the host.
void stream_turn(VORN_Driver_SIP_RTP *rtp, AudioBuffers &buffers, int n,
                 const StreamPayload &payload) {
    const int size = buffers.size;
    const int e = checked_length(
        rtp->driver, "encode",
        rtp->send_codec->encode(buffers.coded_out.get(), size, buffers.host_in.get(), n), size);
    int r = 0;
    {
        std::lock_guard<std::mutex> session_guard(rtp->session_lock);
        if (e > 0) {
            rtp_session_send_with_ts(rtp->session.get(),
                                     reinterpret_cast<uint8_t *>(buffers.coded_out.get()), e,
                                     rtp->timestamp);
        }
        // Also when nothing was encoded (a codec that waits for a whole frame).
        r = receive(rtp, buffers, payload);
        // By the samples sent, not the bytes received: the session reads its socket only when
        // the timestamp moves, so a stream waiting for the peer's first packet would never
        // start.
        rtp->timestamp +=
            static_cast<uint32_t>(static_cast<int64_t>(n / 2) * payload.rate / host_rate);
    }
    const int d = deliver(rtp, buffers, r);
    // A second packet when the first left room for one as long, as whole frames would: packets
    // that come together after a pause then drain instead of delaying the stream for good.
    if (payload.whole_packets() && r > 0 && 2 * d <= size) {
        {
            std::lock_guard<std::mutex> session_guard(rtp->session_lock);
            r = receive_packet(rtp, buffers);
        }
        if (r > 0) {
            deliver(rtp, buffers, r);
        }
    }
}

void *VORN_Driver_SIP_RTP_audio_stream(void *argument) {
    VORN_Driver_SIP_RTP *rtp = static_cast<VORN_Driver_SIP_RTP *>(argument);
    VORN_Driver_SIP *driver = rtp->driver;
    prctl(PR_SET_TIMERSLACK, VORN_Driver_SIP_RTP::timer_slack_ns);
    const bool mute = rtp->stream_mute;
    driver->vorn_log("debug", "Audio streaming started (mute: %d)", mute ? 1 : 0);
    const int size = static_cast<int>(rtp->stream_packet_size) * bytes_per_ms;
    driver->vorn_log("info", "Audio stream started");

    std::lock_guard<std::mutex> audio_guard(rtp->audio_lock);
    if (!rtp->session || rtp->call == nullptr) {
        return nullptr;
    }
    if (!mute) {
        if (rtp->load_codecs() != 0) {
            return nullptr;
        }
        std::lock_guard<std::mutex> session_guard(rtp->session_lock);
        rtp_session_flush_sockets(rtp->session.get());
        rtp_session_reset(rtp->session.get());
        rtp->call->resync();
    }
    const StreamPayload payload(rtp->call_payload(rtp->payload));
    AudioBuffers buffers(size);
    if (!buffers.allocated()) {
        driver->vorn_log("error", "Cannot allocate memory for audio buffers");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> session_guard(rtp->session_lock);
        rtp->timestamp = 0;
    }
    while (!rtp->stop) {
        int n = rtp->call->recv(buffers.host_in.get(), size);
        if (rtp->stop) {
            break;  // the stop's resync ended the read: no turn, the join waits for none
        }
        if (n <= 0) {
            usleep(idle_sleep_us);
            continue;
        }
        if (n > size) {
            driver->vorn_log("warn", "Host call returned %d bytes for a %d byte buffer", n, size);
            n = size;
        }
        if (mute) {
            std::fill_n(buffers.host_out.get(), n, 0);
            rtp->call->send(buffers.host_out.get(), n);
        } else {
            stream_turn(rtp, buffers, n, payload);
        }
    }
    driver->vorn_log("info", "Audio stream stopped");
    return nullptr;
}

// Asks the recorded thread to end; with control_lock held. The resync ends the host call's
// wait for its next frame, so that the thread ends without waiting out the pacing (up to a
// packet's length).
void ask_audio_thread_to_end(VORN_Driver_SIP_RTP *rtp) {
    rtp->stop = true;
    if (rtp->audio_thread != 0 && rtp->call != nullptr) {
        rtp->call->resync();
    }
}

// Asks the recorded thread to end and waits for it; with control_lock held.
void join_audio_thread(VORN_Driver_SIP_RTP *rtp) {
    ask_audio_thread_to_end(rtp);
    if (rtp->audio_thread != 0) {
        rtp->driver->vorn_log("info", "Stopping audio...");
        pthread_join(rtp->audio_thread, nullptr);
        rtp->driver->vorn_log("info", "Audio stopped");
    }
    rtp->audio_thread = 0;
}

}  // namespace

void VORN_Driver_SIP_RTP::set_call(VORN_Call *new_call) {
    // The thread reads the call and its settings: never change them under a running stream.
    audio_stop();
    call = new_call;
    if (call == nullptr) {
        return;
    }
    const std::string id = call->get_id();
    auto agent = driver->aor_table.find(call->get_property("aor"));
    packet_size = agent == driver->aor_table.end()
                      ? agentless_packet_size
                      : clamp_packet_size(static_cast<unsigned int>(agent->second.packet_size));

    auto stored = driver->sdp_table.find(id);
    if (stored == driver->sdp_table.end() || stored->second == nullptr) {
        driver->vorn_log("warn", "Trying to start a call without SDP!");
        return;
    }
    payload = -1;
    encoded_numbers.clear();
    sdp_media_t *media = sipua::get_audio_media(stored->second);
    for (int number : media_payloads(media)) {
        if (take_offered_payload(media, number) != nullptr) {
            payload = number;
            return;
        }
    }
}

void VORN_Driver_SIP_RTP::audio_start() {
    // The running thread is stopped under the same hold of control_lock that starts the next:
    // two starts at once could otherwise each start one, and the first handle would be lost.
    std::lock_guard<std::mutex> control_guard(control_lock);
    join_audio_thread(this);
    std::lock_guard<std::mutex> audio_guard(audio_lock);
    std::lock_guard<std::mutex> session_guard(session_lock);
    stop = false;
    stream_mute = streaming_mode != "sendrecv";
    stream_packet_size = clamp_packet_size(packet_size);
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The thread's buffers are on the heap and the codecs need far less than the default
    // 8 MB: smaller stacks stay in the C library's cache of ended threads' stacks, where the
    // calls of a busy host would otherwise map and unmap one each.
    pthread_attr_setstacksize(&attributes, audio_thread_stack_size);
    const int created =
        pthread_create(&thread, &attributes, VORN_Driver_SIP_RTP_audio_stream, this);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        audio_thread = 0;
        driver->vorn_log("error", "Could not start RTP session from call '%s'",
                         call != nullptr ? call->get_id().c_str() : "");
        return;
    }
    audio_thread = thread;
}

void VORN_Driver_SIP_RTP::audio_stop() {
    std::lock_guard<std::mutex> control_guard(control_lock);
    join_audio_thread(this);
}

void VORN_Driver_SIP_RTP::audio_end() {
    std::lock_guard<std::mutex> control_guard(control_lock);
    ask_audio_thread_to_end(this);
}
