/*
 * Sets up one call's audio stream over loopback for the telephone-event tests. The constructor
 * stores a hand-written SDP answer, binds the call and starts the audio; the destructor stops it.
 * In between, tests wait on the packets the far end collected.
 */
#include "tests/unit/dtmf/stream_fixture.h"

#include <chrono>

using namespace std::chrono_literals;

const StreamCodec pcmu_stream{"PCMU", {"pcmu", "8000"}, 0, 101, "", 160};
// At 48000 Hz, 20 ms is 48000 * 0.02 = 960 timestamp units.
const StreamCodec opus_stream{"Opus",
                              {"opus", "48000"},
                              111,
                              102,
                              "a=rtpmap:111 opus/48000/2\r\na=rtpmap:102 telephone-event/48000\r\n",
                              960};
const StreamCodec speex_stream{"Speex", {"speex", "16000"}, 100, 101, "", 320};

DtmfStream::DtmfStream(MediaDriver &media, const StreamCodec &codec, const std::string &mode,
                       const std::string &aor)
    : media(media), codec(codec), call(media.make_call("call-1", aor)), rtp(&media.driver) {
    rtp.set_streaming_mode(mode);
    rtp.build_initial_sdp();
    // Must precede set_call, which picks the payload from the stored SDP; for pcmu_stream the
    // media line ends in "0 101".
    media.store_sdp(call->get_id(),
                    "v=0\r\no=peer 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio " +
                        std::to_string(far.port()) + " RTP/AVP " +
                        std::to_string(codec.payload_type) + " " +
                        std::to_string(codec.event_type) + "\r\n" + codec.rtpmaps);
    rtp.set_call(call.get());
    char loopback[] = "127.0.0.1";
    rtp.set_remote_addr(loopback, far.port());
    rtp.audio_start();
}

DtmfStream::~DtmfStream() {
    // Joins the audio thread while the members it uses still exist.
    rtp.audio_stop();
}

bool DtmfStream::wait_audio(size_t count) {
    return far.wait(
        [&](const std::vector<RtpPacket> &packets) {
            // Counts from the stream's start, so waiting for new packets means passing the earlier
            // count plus the extra.
            return of_type(packets, codec.payload_type).size() >= count;
        },
        5s);
}

bool DtmfStream::codec_picked() {
    std::lock_guard<std::mutex> session_guard(rtp.session_lock);
    return rtp.send_codec != nullptr;
}

int DtmfStream::local_port() {
    std::lock_guard<std::mutex> session_guard(rtp.session_lock);
    return rtp_session_get_local_port(rtp.session.get());
}
