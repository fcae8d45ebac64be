#include "platform/call_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "platform/wav_file.h"

void VORN_AudioPipe::push(const int16_t *samples, size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    buffered.insert(buffered.end(), samples, samples + count);
    if (buffered.size() > capacity) {
        buffered.erase(buffered.begin(),
                       buffered.begin() + static_cast<ptrdiff_t>(buffered.size() - capacity));
    }
}

void VORN_AudioPipe::pull(int16_t *samples, size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    const size_t n = std::min(count, buffered.size());
    std::copy_n(buffered.begin(), n, samples);
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(n));
    std::fill_n(samples + n, count - n, 0);
}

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
    tone_step = 2 * std::numbers::pi * frequency_hz / sample_rate;
    tone_phase = 0;
    tone_amplitude = std::clamp(amplitude, 0.0, 1.0);
}

bool VORN_CallAudio::play_wav(const std::string &path, std::string *error) {
    std::vector<int16_t> samples;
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

void VORN_CallAudio::play_echo() {
    auto pipe = std::make_shared<VORN_AudioPipe>(echo_limit);
    play_from(pipe);
    send_to(std::move(pipe));
}

bool VORN_CallAudio::source_finished() {
    std::lock_guard<std::mutex> guard(lock);
    return source == Source::wav && wav_position >= wav.size();
}

void VORN_CallAudio::send_to(std::shared_ptr<VORN_AudioPipe> pipe) {
    std::lock_guard<std::mutex> guard(lock);
    outlet = std::move(pipe);
}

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
    return vorn::write_wav(path, recording(), error);
}

void VORN_CallAudio::fill(int16_t *samples, size_t count) {
    switch (source) {
        case Source::silence:
            std::fill_n(samples, count, 0);
            break;
        case Source::tone:
            for (size_t i = 0; i < count; ++i) {
                samples[i] = static_cast<int16_t>(
                    std::lround(tone_amplitude * 32767 * std::sin(tone_phase)));
                tone_phase = std::fmod(tone_phase + tone_step, 2 * std::numbers::pi);
            }
            break;
        case Source::wav: {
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
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto now = std::chrono::steady_clock::now();
        if (!timing || now > next_due + max_lag) {
            timing = true;
            next_due = now;
        }
        due = next_due;
        next_due += duration;
    }
    std::this_thread::sleep_until(due);  // without the lock: the source may change meanwhile

    std::vector<int16_t> samples(count);
    {
        std::lock_guard<std::mutex> guard(lock);
        fill(samples.data(), count);
    }
    std::memcpy(buf, samples.data(), count * 2);
    return static_cast<int>(count * 2);
}

int VORN_CallAudio::write(const char *buf, int size) {
    if (buf == nullptr || size < 2) {
        return 0;
    }
    const size_t count = static_cast<size_t>(size) / 2;
    std::vector<int16_t> samples(count);
    std::memcpy(samples.data(), buf, count * 2);
    std::shared_ptr<VORN_AudioPipe> pipe;
    {
        std::lock_guard<std::mutex> guard(lock);
        pipe = outlet;
        if (sink == Sink::record) {
            const size_t room = record_limit - std::min(record_limit, recorded.size());
            recorded.insert(recorded.end(), samples.begin(),
                            samples.begin() + static_cast<ptrdiff_t>(std::min(room, count)));
        }
    }
    if (pipe) {
        pipe->push(samples.data(), count);
    }
    return size;
}

void VORN_CallAudio::resync() {
    std::lock_guard<std::mutex> guard(lock);
    timing = false;
}
