// G722/8000: G.722 at 64 kbit/s on spandsp. It codes 16 kHz audio, one byte per two samples,
// while its RTP clock and SDP rate are 8000 (RFC 3551): the host's 8 kHz audio is resampled
// to 16 kHz before coding and the decoded audio back to 8 kHz. The ADPCM coders and the
// resamplers keep state, one set per call.
#include <algorithm>
#include <memory>
#include <vector>

// telephony.h first: the other spandsp headers use its definitions.
#include <spandsp/telephony.h>

#include <spandsp/g722.h>

#include "codecs/shared/frame_queue.h"
#include "codecs/shared/resampler.h"
#include "codecs/shared/thread_streams.h"

namespace {

constexpr int host_rate = 8000;
constexpr int coded_rate = 16000;
constexpr int bit_rate = 64000;
constexpr int samples_per_byte = 2;

struct EncoderDeleter {
    void operator()(g722_encode_state_t *state) const { g722_encode_free(state); }
};
struct DecoderDeleter {
    void operator()(g722_decode_state_t *state) const { g722_decode_free(state); }
};

class G722Stream {
  public:
    bool ready() const { return encoder && decoder && upsampler.ready() && downsampler.ready(); }

    // Codes the whole sample pairs of the audio so far; an odd sample waits for the next call.
    int encode(char *dst, int dst_size, const char *src, int src_size) {
        upsampler.append(src, src_size, pending.audio());
        const size_t pairs = pending.frames();
        const int bytes =
            static_cast<int>(std::min(pairs, static_cast<size_t>(std::max(dst_size, 0))));
        const int written = g722_encode(encoder.get(), reinterpret_cast<uint8_t *>(dst),
                                        pending.frame(0), bytes * samples_per_byte);
        pending.drop(pairs);
        return written;
    }

    // Decodes as much of a payload as fits in `dst` once back at 8 kHz.
    int decode(char *dst, int dst_size, const char *src, int src_size) {
        const int bytes = std::min(src_size, dst_size / 2);
        if (bytes <= 0) {
            return 0;
        }
        decoded.resize(static_cast<size_t>(bytes) * samples_per_byte);
        const int samples = g722_decode(decoder.get(), decoded.data(),
                                        reinterpret_cast<const uint8_t *>(src), bytes);
        const size_t written = downsampler.process(decoded.data(), static_cast<size_t>(samples),
                                                   reinterpret_cast<int16_t *>(dst),
                                                   static_cast<size_t>(dst_size) / 2);
        return static_cast<int>(written * 2);
    }

  private:
    std::unique_ptr<g722_encode_state_t, EncoderDeleter> encoder{
        g722_encode_init(nullptr, bit_rate, 0)};
    std::unique_ptr<g722_decode_state_t, DecoderDeleter> decoder{
        g722_decode_init(nullptr, bit_rate, 0)};
    Resampler upsampler{host_rate, coded_rate};
    Resampler downsampler{coded_rate, host_rate};
    FrameQueue pending{samples_per_byte};  // 16 kHz audio not yet coded
    std::vector<int16_t> decoded;          // kept to reuse its room
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return create_thread_stream_codec<G722Stream>();
}
