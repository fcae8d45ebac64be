// G729/8000: G.729 on bcg729, 10 bytes per 10 ms frame, without Annex B (no voice activity
// detection, no comfort-noise frames: "annexb=no"). Each direction of a call has coder state
// of its own.
// The library's headers do not declare C linkage themselves.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <memory>

#include "codecs/shared/fixed_frames.h"
#include "codecs/shared/thread_streams.h"

namespace {

struct EncoderDeleter {
    void operator()(bcg729EncoderChannelContextStruct *state) const {
        closeBcg729EncoderChannel(state);
    }
};
struct DecoderDeleter {
    void operator()(bcg729DecoderChannelContextStruct *state) const {
        closeBcg729DecoderChannel(state);
    }
};

class G729Coder {
  public:
    static constexpr int frame_bytes = 10;
    static constexpr int frame_samples = 80;

    bool ready() const { return encoder && decoder; }

    void encode(int16_t *samples, uint8_t *frame) {
        uint8_t length = 0;
        bcg729Encoder(encoder.get(), samples, frame, &length);
    }
    bool decode(const uint8_t *frame, int16_t *samples) {
        bcg729Decoder(decoder.get(), frame, frame_bytes, 0, 0, 0, samples);
        return true;
    }

  private:
    std::unique_ptr<bcg729EncoderChannelContextStruct, EncoderDeleter> encoder{
        initBcg729EncoderChannel(0)};
    std::unique_ptr<bcg729DecoderChannelContextStruct, DecoderDeleter> decoder{
        initBcg729DecoderChannel()};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return create_thread_stream_codec<FixedFrameStream<G729Coder>>();
}
