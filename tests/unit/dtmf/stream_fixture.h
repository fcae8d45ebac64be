// A call's stream between the driver's RTP object and a far end written by hand, for the
// telephone-events both ways: the object has offered, keeps the far end's answer as the
// call's SDP and streams towards the far end, which keeps every packet.
#pragma once

#include <memory>
#include <string>

#include "tests/unit/dtmf/raw_rtp.h"
#include "tests/unit/media/media_fixture.h"

// A payload of the stream: what the driver loads, and how the far end's answer names it and
// its telephone-events.
struct StreamCodec {
    const char *name;
    PayloadItem item;
    int payload_type;
    int event_type;       // the number of the far end's telephone-events
    const char *rtpmaps;  // SDP lines of the answer, CR LF included
    uint32_t frame;       // timestamp units of 20 ms of audio
};

extern const StreamCodec pcmu_stream;
extern const StreamCodec opus_stream;   // events at 48000 under 102
extern const StreamCodec speex_stream;  // events at 8000 under 101, audio at 16000

struct DtmfStream {
    // The stream runs in `mode`; the call counts against `aor`.
    DtmfStream(MediaDriver &media, const StreamCodec &codec, const std::string &mode = "sendrecv",
               const std::string &aor = "");
    ~DtmfStream();

    // Waits until the far end has received `count` audio packets: the stream has picked its
    // codec by then.
    bool wait_audio(size_t count = 1);
    // The call's codec, read as the senders read it.
    bool codec_picked();
    // The port the stream receives on.
    int local_port();

    MediaDriver &media;
    const StreamCodec &codec;
    std::unique_ptr<VORN_Call> call;
    VORN_Driver_SIP_RTP rtp;
    RawRtp far;
};
