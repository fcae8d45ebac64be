// Audio waiting to be coded in whole frames: each call adds the audio it was given, the coder
// takes the whole frames, and the rest waits for the next call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FrameQueue {
  public:
    explicit FrameQueue(size_t frame_samples) : frame_samples(frame_samples) {}

    // Adds `bytes` bytes of 16-bit audio.
    void add(const char *src, int bytes) {
        const size_t count = bytes > 0 ? static_cast<size_t>(bytes) / 2 : 0;
        const size_t start = waiting.size();
        waiting.resize(start + count);
        std::memcpy(waiting.data() + start, src, count * 2);
    }
    // Where audio made from the caller's (resampled) is added; grow it by what is added.
    std::vector<int16_t> &audio() { return waiting; }

    size_t frames() const { return waiting.size() / frame_samples; }
    // Writable: some coders take their input as scratch room.
    int16_t *frame(size_t i) { return waiting.data() + i * frame_samples; }
    // Drops the first `count` frames (coded, or more than a packet can hold).
    void drop(size_t count) {
        const size_t samples = std::min(count * frame_samples, waiting.size());
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(samples));
    }

    const size_t frame_samples;

  private:
    std::vector<int16_t> waiting;  // kept between calls, which also keeps its room
};
