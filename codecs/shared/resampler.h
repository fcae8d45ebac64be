// One direction of one stream's resampling, on speexdsp's resampler at its VoIP quality.
#pragma once

#include <speex/speex_resampler.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class Resampler {
  public:
    Resampler(int from, int to) : from(from), to(to) {
        int error = 0;
        state.reset(speex_resampler_init(1, from, to, SPEEX_RESAMPLER_QUALITY_VOIP, &error));
    }
    bool ready() const { return state != nullptr; }

    // Resamples `count` samples into `out` (room for `room`); the count written.
    size_t process(const int16_t *in, size_t count, int16_t *out, size_t room) {
        spx_uint32_t in_length = static_cast<spx_uint32_t>(count);
        spx_uint32_t out_length = static_cast<spx_uint32_t>(room);
        speex_resampler_process_int(state.get(), 0, in, &in_length, out, &out_length);
        return out_length;
    }

    // Resamples `bytes` bytes of 16-bit audio onto the end of `out`.
    void append(const char *src, int bytes, std::vector<int16_t> &out) {
        input.resize(bytes > 0 ? static_cast<size_t>(bytes) / 2 : 0);
        std::memcpy(input.data(), src, input.size() * 2);
        const size_t start = out.size();
        out.resize(start + input.size() * to / from + 1);
        out.resize(start +
                   process(input.data(), input.size(), out.data() + start, out.size() - start));
    }

  private:
    struct Deleter {
        void operator()(SpeexResamplerState *state) const { speex_resampler_destroy(state); }
    };
    const int from;
    const int to;
    std::unique_ptr<SpeexResamplerState, Deleter> state;
    std::vector<int16_t> input;  // the caller's audio of one call, kept to reuse its room
};
