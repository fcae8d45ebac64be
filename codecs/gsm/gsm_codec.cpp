// GSM/8000: GSM 06.10 full rate on libgsm, 33 bytes per 20 ms frame (the RTP format of
// RFC 3551). Each direction of a call has coder state of its own.
#include <gsm.h>

#include <memory>

#include "codecs/shared/fixed_frames.h"
#include "codecs/shared/thread_streams.h"

namespace {

struct GsmDeleter {
    void operator()(gsm state) const { gsm_destroy(state); }
};
using GsmPtr = std::unique_ptr<gsm_state, GsmDeleter>;

class GsmCoder {
  public:
    static constexpr int frame_bytes = 33;
    static constexpr int frame_samples = 160;

    bool ready() const { return encoder && decoder; }

    void encode(int16_t *samples, uint8_t *frame) { gsm_encode(encoder.get(), samples, frame); }
    // libgsm reads the frame without writing it, although it is not declared const.
    bool decode(const uint8_t *frame, int16_t *samples) {
        return gsm_decode(decoder.get(), const_cast<gsm_byte *>(frame), samples) == 0;
    }

  private:
    GsmPtr encoder{gsm_create()};
    GsmPtr decoder{gsm_create()};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return create_thread_stream_codec<FixedFrameStream<GsmCoder>>();
}
