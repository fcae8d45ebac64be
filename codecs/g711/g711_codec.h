// G.711 (PCMU and PCMA) on spandsp's sample converters: one byte per 8 kHz sample, no state,
// so one object serves every call and thread at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

// telephony.h first: the other spandsp headers use its definitions.
#include <spandsp/telephony.h>

#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include "host/vorn_codec.h"

template <uint8_t (*compress)(int), int16_t (*expand)(uint8_t)>
class G711Codec : public VORN_Codec {
  public:
    int encode(char *dst, int dst_size, char *src, int src_size) override {
        const int count = std::min(src_size / 2, dst_size);
        for (int i = 0; i < count; ++i) {
            int16_t sample;
            std::memcpy(&sample, src + 2 * i, sizeof sample);
            dst[i] = static_cast<char>(compress(sample));
        }
        return std::max(count, 0);
    }

    int decode(char *dst, int dst_size, char *src, int src_size) override {
        const int count = std::min(src_size, dst_size / 2);
        for (int i = 0; i < count; ++i) {
            const int16_t sample = expand(static_cast<uint8_t>(src[i]));
            std::memcpy(dst + 2 * i, &sample, sizeof sample);
        }
        return 2 * std::max(count, 0);
    }
};
