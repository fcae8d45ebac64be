// OPUS/48000: Opus on libopus, mono, coding the host's 8 kHz audio as it is (Opus takes 8 kHz
// input and its RTP clock stays 48000, RFC 7587). A packet carries the frames of one call
// joined by the repacketizer: 20 ms frames, or the largest shorter frame that divides the
// call's audio, so that a packet holds exactly the audio of its turn. The coders keep state,
// one pair per call.
#include <opus/opus.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "codecs/shared/frame_queue.h"
#include "codecs/shared/thread_streams.h"

namespace {

constexpr int host_rate = 8000;
// Frame lengths Opus codes, in samples at 8 kHz (20, 10, 5 and 2.5 ms), longest first.
constexpr size_t frame_lengths[] = {160, 80, 40, 20};
constexpr size_t max_packet_samples = 960;  // 120 ms, the most one packet holds
constexpr int max_frame_bytes = 1275;       // the most one coded frame takes
// In-band forward error correction, as the SDP asks the peer for; it needs an expected loss.
constexpr int expected_loss_percent = 5;

struct EncoderDeleter {
    void operator()(OpusEncoder *state) const { opus_encoder_destroy(state); }
};
struct DecoderDeleter {
    void operator()(OpusDecoder *state) const { opus_decoder_destroy(state); }
};
struct RepacketizerDeleter {
    void operator()(OpusRepacketizer *state) const { opus_repacketizer_destroy(state); }
};

template <class T, class Deleter, class Create>
std::unique_ptr<T, Deleter> make(Create create) {
    int error = OPUS_OK;
    std::unique_ptr<T, Deleter> made(create(&error));
    return error == OPUS_OK ? std::move(made) : nullptr;
}

// The frame length for calls of `samples` samples: the longest that divides them.
size_t frame_length(size_t samples) {
    for (size_t length : frame_lengths) {
        if (samples % length == 0) {
            return length;
        }
    }
    return frame_lengths[std::size(frame_lengths) - 1];
}

class OpusStream {
  public:
    OpusStream() {
        if (encoder) {
            opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(1));
            opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(expected_loss_percent));
        }
    }

    bool ready() const { return encoder && decoder && repacketizer; }

    // Codes the whole frames of the audio so far into one packet; the rest waits. The frame
    // length is set by the first call: a stream's calls bring audio of one length.
    int encode(char *dst, int dst_size, const char *src, int src_size) {
        if (!queue) {
            queue = std::make_unique<FrameQueue>(frame_length(static_cast<size_t>(src_size) / 2));
        }
        queue->add(src, src_size);
        const size_t frames = queue->frames();
        const size_t taken = std::min(frames, max_packet_samples / queue->frame_samples);
        if (taken == 0) {
            return 0;
        }
        // The repacketizer keeps pointers to the frames it is given: each has room of its own.
        coded.resize(taken * max_frame_bytes);
        opus_repacketizer_init(repacketizer.get());
        bool complete = true;
        for (size_t i = 0; i < taken && complete; ++i) {
            unsigned char *frame = coded.data() + i * max_frame_bytes;
            const opus_int32 length =
                opus_encode(encoder.get(), queue->frame(i), static_cast<int>(queue->frame_samples),
                            frame, max_frame_bytes);
            complete =
                length > 0 && opus_repacketizer_cat(repacketizer.get(), frame, length) == OPUS_OK;
        }
        queue->drop(frames);
        const opus_int32 written =
            complete ? opus_repacketizer_out(repacketizer.get(),
                                             reinterpret_cast<unsigned char *>(dst), dst_size)
                     : 0;
        return std::max(written, 0);
    }

    // Decodes one packet, when its audio fits in `dst`; nothing for an empty payload.
    int decode(char *dst, int dst_size, const char *src, int src_size) {
        if (src_size <= 0) {
            return 0;
        }
        const int samples =
            opus_decode(decoder.get(), reinterpret_cast<const unsigned char *>(src), src_size,
                        reinterpret_cast<opus_int16 *>(dst), dst_size / 2, 0);
        return std::max(samples, 0) * 2;
    }

  private:
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder{
        make<OpusEncoder, EncoderDeleter>([](int *error) {
            return opus_encoder_create(host_rate, 1, OPUS_APPLICATION_VOIP, error);
        })};
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder{make<OpusDecoder, DecoderDeleter>(
        [](int *error) { return opus_decoder_create(host_rate, 1, error); })};
    std::unique_ptr<OpusRepacketizer, RepacketizerDeleter> repacketizer{opus_repacketizer_create()};
    std::unique_ptr<FrameQueue> queue;  // made by the first call
    std::vector<unsigned char> coded;   // the frames of one packet, kept to reuse its room
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return create_thread_stream_codec<OpusStream>();
}
