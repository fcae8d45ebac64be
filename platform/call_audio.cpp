#include "platform/call_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/wav_file.h"

namespace {

// Audio moves between the caller's bytes and the sources and sinks through a block of this
// many samples on the stack: a read or a write allocates nothing.
constexpr size_t block_samples = 256;

}  // namespace

void VORN_AudioPipe::push(const int16_t *samples, size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t capacity = ring.size();
    if (count > capacity) {  // only the newest `capacity` samples can stay
        samples += count - capacity;
        count = capacity;
    }
    // After the cut above `count` is at most `capacity`, so `dropped` never exceeds `held`. With
    // capacity 1600, 1500 held and 300 arriving, 200 are dropped and the ring ends full.
    if (held + count > capacity) {  // the oldest make room
        const size_t dropped = held + count - capacity;
        oldest = (oldest + dropped) % capacity;
        held -= dropped;
    }
    for (size_t done = 0; done < count;) {
        // A chunk that crosses the end of the ring takes two passes: 300 samples written at 1500
        // of 1600 go in as 100, then 200 from index 0.
        const size_t at = (oldest + held) % capacity;
        const size_t n = std::min(count - done, capacity - at);
        std::copy_n(samples + done, n, ring.begin() + static_cast<ptrdiff_t>(at));
        done += n;
        held += n;
    }
}

void VORN_AudioPipe::pull(int16_t *samples, size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t taken = std::min(count, held);
    for (size_t done = 0; done < taken;) {
        const size_t n = std::min(taken - done, ring.size() - oldest);
        std::copy_n(ring.begin() + static_cast<ptrdiff_t>(oldest), n, samples + done);
        done += n;
        oldest = (oldest + n) % ring.size();
    }
    held -= taken;
    // A pipe that runs dry gives silence at once; the player never waits for the feeder.
    std::fill_n(samples + taken, count - taken, 0);
}

void VORN_Tone::start(double frequency_hz, double amplitude, int sample_rate) {
    // The angle per sample: 1000 Hz at 8000 samples a second is an eighth of a turn.
    const double step = 2 * std::numbers::pi * frequency_hz / sample_rate;
    scale = 32767 * std::clamp(amplitude, 0.0, 1.0);
    step_cos = std::cos(step);
    step_sin = std::sin(step);
    phase_cos = 1;
    phase_sin = 0;
}

void VORN_Tone::fill(int16_t *samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const double value = scale * phase_sin;  // within full scale: the amplitude is at most 1
        // The cast cuts towards zero, so half a unit away from zero is added first to round to the
        // nearest sample.
        samples[i] = static_cast<int16_t>(value < 0 ? value - 0.5 : value + 0.5);
        // Held apart because the next line still needs the old `phase_cos`; overwriting it early
        // would distort the turn.
        const double turned_cos = phase_cos * step_cos - phase_sin * step_sin;
        phase_sin = phase_sin * step_cos + phase_cos * step_sin;
        phase_cos = turned_cos;
    }
}

// Each step locks just one call, so two joins of the same calls in opposite order cannot deadlock.
void VORN_CallAudio::join(VORN_CallAudio &first, VORN_CallAudio &second) {
    auto to_second = std::make_shared<VORN_AudioPipe>(join_limit);
    auto to_first = std::make_shared<VORN_AudioPipe>(join_limit);
    first.send_to(to_second);
    second.play_from(to_second);
    second.send_to(to_first);
    first.play_from(to_first);
}

void VORN_CallAudio::play_silence() {
    std::lock_guard<std::mutex> guard(lock);
    source = Source::silence;
}

void VORN_CallAudio::play_tone(double frequency_hz, double amplitude) {
    std::lock_guard<std::mutex> guard(lock);
    source = Source::tone;
    tone.start(frequency_hz, amplitude, sample_rate);
}

bool VORN_CallAudio::play_wav(const std::string &path, std::string *error) {
    std::vector<int16_t> samples;
    // The file is read before the lock is taken, so a slow disk does not stall the call's audio.
    if (!vorn::read_wav(path, &samples, error)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    source = Source::wav;
    wav = std::move(samples);
    wav_position = 0;
    return true;
}

void VORN_CallAudio::play_from(std::shared_ptr<VORN_AudioPipe> pipe) {
    std::lock_guard<std::mutex> guard(lock);
    source = Source::pipe;
    source_pipe = std::move(pipe);
}

// This replaces the outlet as well as the source. Choosing another source later leaves the outlet
// feeding the echo pipe until send_to changes it.
void VORN_CallAudio::play_echo() {
    auto pipe = std::make_shared<VORN_AudioPipe>(echo_limit);
    play_from(pipe);
    send_to(std::move(pipe));
}

// Tells that the last sample was handed to a read, which may be before it has been heard. An empty
// file is finished at once.
bool VORN_CallAudio::source_finished() {
    std::lock_guard<std::mutex> guard(lock);
    return source == Source::wav && wav_position >= wav.size();
}

void VORN_CallAudio::send_to(std::shared_ptr<VORN_AudioPipe> pipe) {
    std::lock_guard<std::mutex> guard(lock);
    outlet = std::move(pipe);
}

// Stops the recording from growing but keeps what it holds; record() is what clears it.
void VORN_CallAudio::discard() {
    std::lock_guard<std::mutex> guard(lock);
    sink = Sink::discard;
}

void VORN_CallAudio::record() {
    std::lock_guard<std::mutex> guard(lock);
    sink = Sink::record;
    recorded.clear();
}

std::vector<int16_t> VORN_CallAudio::recording() {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

bool VORN_CallAudio::save_recording(const std::string &path, std::string *error) {
    // Works on the copy that recording() returns, so the lock is free while the file is written.
    return vorn::write_wav(path, recording(), error);
}

void VORN_CallAudio::fill(int16_t *samples, size_t count) {
    switch (source) {
        case Source::silence:
            std::fill_n(samples, count, 0);
            break;
        case Source::tone:
            tone.fill(samples, count);
            break;
        case Source::wav: {
            // `wav_position` never passes the end, since `n` is capped here and play_wav resets it
            // with each new file; otherwise the subtraction would wrap.
            const size_t n = std::min(count, wav.size() - wav_position);
            std::copy_n(wav.begin() + static_cast<ptrdiff_t>(wav_position), n, samples);
            std::fill_n(samples + n, count - n, 0);
            wav_position += n;
            break;
        }
        case Source::pipe:
            source_pipe->pull(samples, count);
            break;
    }
}

int VORN_CallAudio::read(char *buf, int size) {
    if (buf == nullptr || size < 4) {
        return 0;
    }
    const size_t count = static_cast<size_t>(size) / 4;
    const auto duration = std::chrono::microseconds(count * 1000000 / sample_rate);
    std::unique_lock<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (!timing || now > next_due + max_lag) {
        timing = true;
        next_due = now;
    }
    const auto due = next_due;
    next_due += duration;
    // The wait lets go of the lock, so the source may change meanwhile. A resync ends it: a
    // driver stopping the call's audio then joins its thread without waiting out the frame.
    const uint64_t seen = resyncs;
    resynced.wait_until(guard, due, [&] { return resyncs != seen; });
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, block_samples);
        int16_t block[block_samples];
        fill(block, n);
        std::memcpy(buf + 2 * done, block, n * 2);
        done += n;
    }
    return static_cast<int>(count * 2);
}

// Reports all of `size` as taken, even when the recording is full or an odd last byte is left out.
int VORN_CallAudio::write(const char *buf, int size) {
    if (buf == nullptr || size < 2) {
        return 0;
    }
    const size_t count = static_cast<size_t>(size) / 2;
    std::lock_guard<std::mutex> guard(lock);
    if (sink == Sink::record) {
        // The inner min keeps the subtraction from going below zero. With room for 100 more
        // samples and 160 arriving, the first 100 are kept.
        const size_t kept = std::min(record_limit - std::min(record_limit, recorded.size()), count);
        const size_t end = recorded.size();
        recorded.resize(end + kept);
        std::memcpy(recorded.data() + end, buf, kept * 2);
    }
    for (size_t done = 0; outlet && done < count;) {
        const size_t n = std::min(count - done, block_samples);
        int16_t block[block_samples];
        std::memcpy(block, buf + 2 * done, n * 2);
        outlet->push(block, n);
        done += n;
    }
    return size;
}

void VORN_CallAudio::resync() {
    {
        std::lock_guard<std::mutex> guard(lock);
        timing = false;
        ++resyncs;
    }
    resynced.notify_all();
}
