// The audio of one host call: the source that VORN_Call::recv reads (what the call plays
// towards the driver) and the sink that VORN_Call::send feeds (what the call does with the
// audio it received). Linear audio is 16-bit signed mono at 8000 Hz, in the machine's byte
// order. The default source is silence and the default sink discards; both can be changed
// from any thread while the call's audio runs.
//
// Calls exchange audio through pipes: an echo is a call playing what it receives itself, a
// bridge two calls playing what the other receives.
//
// Pacing: read(buf, size) delivers size/4 samples, that is size/2 bytes or size/32 ms of audio
// (the driver's buffers have room for 16 kHz audio, twice what 8 kHz needs). The first read
// after construction or resync() returns at once; each later one blocks until the previous
// chunk has played out, so the caller runs in real time. A resync while a read blocks ends
// that read at once, with its chunk. A caller that falls more than `max_lag` behind restarts
// the timing instead of receiving a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One-way audio from calls that feed it to a call that plays it. It holds at most `capacity`
// samples and drops the oldest beyond that, so a feeder that runs a little fast, or a player
// that has stopped, never builds up more delay than that. Thread-safe; a ring of fixed size,
// so that moving audio through it allocates nothing.
class VORN_AudioPipe {
  public:
    explicit VORN_AudioPipe(size_t capacity) : ring(capacity) {}
    VORN_AudioPipe(const VORN_AudioPipe &) = delete;
    VORN_AudioPipe &operator=(const VORN_AudioPipe &) = delete;

    void push(const int16_t *samples, size_t count);
    // Fills `count` samples with the oldest held, then silence.
    void pull(int16_t *samples, size_t count);

  private:
    std::mutex lock;            // everything below
    std::vector<int16_t> ring;  // `held` samples from `oldest` on, wrapping at the end
    size_t oldest = 0;
    size_t held = 0;
};

// A sine tone made by turning a unit vector one step per sample: a few multiplications each
// instead of a sine. What rounding adds to its length stays below 1e-7 of full scale over a
// day of audio.
class VORN_Tone {
  public:
    // Amplitude is a fraction of full scale, clamped to 0..1; the tone starts at phase 0.
    void start(double frequency_hz, double amplitude, int sample_rate);
    void fill(int16_t *samples, size_t count);

  private:
    double scale = 0;  // full scale times the amplitude
    double step_cos = 1, step_sin = 0;
    double phase_cos = 1, phase_sin = 0;
};

class VORN_CallAudio {
  public:
    static constexpr int sample_rate = 8000;
    static constexpr std::chrono::milliseconds max_lag{200};
    static constexpr size_t echo_limit = sample_rate;           // one second
    static constexpr size_t join_limit = sample_rate / 5;       // 200 ms
    static constexpr size_t record_limit = sample_rate * 3600;  // one hour

    // Joins two calls' audio both ways: each plays what the other receives, at most
    // `join_limit` behind. A call that ends leaves the other playing silence.
    static void join(VORN_CallAudio &first, VORN_CallAudio &second);

    VORN_CallAudio() = default;
    VORN_CallAudio(const VORN_CallAudio &) = delete;
    VORN_CallAudio &operator=(const VORN_CallAudio &) = delete;

    // Sources.
    void play_silence();
    // A sine tone; amplitude is a fraction of full scale, clamped to 0..1.
    void play_tone(double frequency_hz, double amplitude);
    // Plays a 16-bit mono 8000 Hz PCM WAV file once, then silence. On failure the source is
    // unchanged and `error` says why.
    bool play_wav(const std::string &path, std::string *error);
    // Plays what the pipe holds.
    void play_from(std::shared_ptr<VORN_AudioPipe> pipe);
    // Plays back what the call receives (up to one second behind): the call feeds a pipe of
    // its own and plays from it.
    void play_echo();
    // True when a WAV file source has played to its end.
    bool source_finished();

    // Sinks.
    // Also hands the audio received from now on to the pipe (none: stops), whatever the sink.
    void send_to(std::shared_ptr<VORN_AudioPipe> pipe);
    void discard();
    // Keeps the audio received from now on (up to one hour), replacing an earlier recording.
    void record();
    std::vector<int16_t> recording();
    // Writes the recording as a 16-bit mono 8000 Hz WAV file.
    bool save_recording(const std::string &path, std::string *error);

    // Used by VORN_Call: recv, send and resync.
    int read(char *buf, int size);
    int write(const char *buf, int size);
    void resync();

  private:
    enum class Source { silence, tone, wav, pipe };
    enum class Sink { discard, record };

    void fill(int16_t *samples, size_t count);  // with `lock` held

    std::mutex lock;  // everything below; a pipe's own lock is taken after it, never before
    Source source = Source::silence;
    Sink sink = Sink::discard;
    VORN_Tone tone;
    std::vector<int16_t> wav;
    size_t wav_position = 0;
    std::shared_ptr<VORN_AudioPipe> source_pipe;  // with Source::pipe
    std::shared_ptr<VORN_AudioPipe> outlet;       // fed by write, when set
    std::vector<int16_t> recorded;

    bool timing = false;  // false until the first read, and after resync
    std::chrono::steady_clock::time_point next_due;
    uint64_t resyncs = 0;  // counts resyncs, so that a waiting read sees one
    std::condition_variable resynced;
};
