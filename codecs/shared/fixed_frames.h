// One stream of a codec with frames of a fixed size at 8 kHz (GSM, G.729): every
// Coder::frame_samples samples code into Coder::frame_bytes bytes. Encoding codes the whole
// frames of the audio so far into one payload and keeps the rest for the next call; decoding
// decodes the whole frames of a payload while their audio fits.
//
// A Coder is default-constructible and has
//     bool ready() const;
//     void encode(int16_t *samples, uint8_t *frame);  // may use the samples as scratch room
//     bool decode(const uint8_t *frame, int16_t *samples);  // false for a frame it cannot read
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/shared/frame_queue.h"

template <class Coder>
class FixedFrameStream {
  public:
    static constexpr int frame_bytes = Coder::frame_bytes;
    static constexpr int frame_samples = Coder::frame_samples;

    bool ready() const { return coder.ready(); }

    int encode(char *dst, int dst_size, const char *src, int src_size) {
        queue.add(src, src_size);
        const size_t frames = queue.frames();
        int written = 0;
        for (size_t i = 0; i < frames && written + frame_bytes <= dst_size; ++i) {
            coder.encode(queue.frame(i), reinterpret_cast<uint8_t *>(dst + written));
            written += frame_bytes;
        }
        queue.drop(frames);
        return written;
    }

    int decode(char *dst, int dst_size, const char *src, int src_size) {
        int written = 0;
        int16_t samples[frame_samples];
        for (int at = 0; at + frame_bytes <= src_size && written + 2 * frame_samples <= dst_size;
             at += frame_bytes) {
            if (coder.decode(reinterpret_cast<const uint8_t *>(src + at), samples)) {
                std::memcpy(dst + written, samples, sizeof samples);
                written += static_cast<int>(sizeof samples);
            }
        }
        return written;
    }

  private:
    Coder coder;
    FrameQueue queue{frame_samples};
};
