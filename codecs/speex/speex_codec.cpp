// SPEEX/16000: Speex wideband. The host's 8 kHz audio is resampled to 16 kHz before coding and
// the decoded 16 kHz audio back to 8 kHz. The coders and resamplers keep state, one set per
// call.
#include <speex/speex.h>

#include <cstring>
#include <memory>

#include "codecs/shared/frame_queue.h"
#include "codecs/shared/resampler.h"
#include "codecs/shared/thread_streams.h"

namespace {

constexpr int host_rate = 8000;
constexpr int coded_rate = 16000;
constexpr int frame_samples = 320;  // 20 ms at 16 kHz: the wideband frame
constexpr int host_frame_samples = frame_samples * host_rate / coded_rate;

struct EncoderDeleter {
    void operator()(void *state) const { speex_encoder_destroy(state); }
};
struct DecoderDeleter {
    void operator()(void *state) const { speex_decoder_destroy(state); }
};

class Bits {
  public:
    Bits() { speex_bits_init(&bits); }
    ~Bits() { speex_bits_destroy(&bits); }
    Bits(const Bits &) = delete;
    Bits &operator=(const Bits &) = delete;
    SpeexBits *get() { return &bits; }

  private:
    SpeexBits bits;
};

// Both directions of one stream.
class SpeexStream {
  public:
    bool ready() const { return encoder && decoder && upsampler.ready() && downsampler.ready(); }

    // Codes every whole frame that the audio so far completes; the rest waits for the next
    // call. 0 when no frame is complete yet or the frames do not fit.
    int encode(char *dst, int dst_size, const char *src, int src_size) {
        upsampler.append(src, src_size, pending.audio());
        const size_t frames = pending.frames();
        if (frames == 0) {
            return 0;
        }
        speex_bits_reset(encoder_bits.get());
        for (size_t i = 0; i < frames; ++i) {
            speex_encode_int(encoder.get(), pending.frame(i), encoder_bits.get());
        }
        pending.drop(frames);
        speex_bits_insert_terminator(encoder_bits.get());
        if (speex_bits_nbytes(encoder_bits.get()) > dst_size) {
            return 0;
        }
        return speex_bits_write(encoder_bits.get(), dst, dst_size);
    }

    // Decodes the frames of a payload while a whole 8 kHz frame still fits.
    int decode(char *dst, int dst_size, const char *src, int src_size) {
        if (src_size <= 0) {
            return 0;
        }
        speex_bits_read_from(decoder_bits.get(), src, src_size);
        int written = 0;
        spx_int16_t frame[frame_samples];
        spx_int16_t host_frame[host_frame_samples];
        while (dst_size - written >= host_frame_samples * 2 &&
               speex_decode_int(decoder.get(), decoder_bits.get(), frame) == 0) {
            const size_t out =
                downsampler.process(frame, frame_samples, host_frame, host_frame_samples);
            std::memcpy(dst + written, host_frame, out * 2);
            written += static_cast<int>(out * 2);
        }
        return written;
    }

  private:
    std::unique_ptr<void, EncoderDeleter> encoder{speex_encoder_init(&speex_wb_mode)};
    std::unique_ptr<void, DecoderDeleter> decoder{speex_decoder_init(&speex_wb_mode)};
    Resampler upsampler{host_rate, coded_rate};
    Resampler downsampler{coded_rate, host_rate};
    Bits encoder_bits;
    Bits decoder_bits;
    FrameQueue pending{frame_samples};  // 16 kHz audio short of a whole frame
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return create_thread_stream_codec<SpeexStream>();
}
