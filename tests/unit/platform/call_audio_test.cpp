// The per-call audio: pacing of recv, the sources and the sinks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "host/vorn_call.h"
#include "platform/call_audio.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads `count` samples in one chunk (a first read is never held back).
std::vector<int16_t> read_samples(VORN_CallAudio &audio, size_t count) {
    // Four bytes of room are needed for each 8 kHz sample wanted, of which read() fills two: 160
    // samples take a buffer of 640 bytes and give 320 back.
    std::vector<char> buffer(count * 4);  // recv's size counts room for 16 kHz audio
    const int got = audio.read(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(got, static_cast<int>(count * 2));
    std::vector<int16_t> samples(count);
    // Only the first half of the buffer holds audio, so no more than that is copied.
    std::memcpy(samples.data(), buffer.data(), count * 2);
    return samples;
}

// Sizes are in bytes, and the write must report all of them as taken, even where the audio is then
// discarded or the oldest of it dropped.
void write_samples(VORN_CallAudio &audio, const std::vector<int16_t> &samples) {
    const int size = static_cast<int>(samples.size() * 2);
    EXPECT_EQ(audio.write(reinterpret_cast<const char *>(samples.data()), size), size);
}

// Each sample differs from its neighbours, so lost, repeated or swapped samples show up. With the
// default start of 1 no sample is 0, which sets the ramp apart from silence: ramp(3) is 1, 2, 3.
std::vector<int16_t> ramp(size_t count, int16_t start = 1) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(start + static_cast<int>(i));
    }
    return samples;
}

TEST(CallAudio, RecvFillsHalfTheBufferWithAQuarterAsManySamples) {
    VORN_CallAudio audio;
    std::vector<char> buffer(640, 'x');
    struct Case {
        // Only whole groups of four bytes count: 643 still gives 160 samples, or 320 bytes, and 3
        // gives none. A negative size must give 0 and not be taken for a huge one.
        int size, returned;
    } cases[] = {{640, 320}, {643, 320}, {4, 2}, {3, 0}, {0, 0}, {-8, 0}};
    for (const Case &c : cases) {
        audio.resync();  // keeps the test from waiting on the pacing
        EXPECT_EQ(audio.read(buffer.data(), c.size), c.returned) << c.size;
    }
    // Without a buffer nothing may be written, whatever the size says.
    EXPECT_EQ(audio.read(nullptr, 640), 0);
}

TEST(CallAudio, DefaultsAreSilenceAndDiscard) {
    VORN_Call call(nullptr, "c");
    // Filled with 'x' so that the zeros written can be told from bytes that were left alone.
    std::vector<char> buffer(640, 'x');
    ASSERT_EQ(call.recv(buffer.data(), 640), 320);
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 320), std::vector<char>(320, 0));
    // The second half, which recv leaves unused, must not be touched.
    EXPECT_EQ(std::string(buffer.begin() + 320, buffer.end()), std::string(320, 'x'));
    EXPECT_EQ(call.send(buffer.data(), 320), 320);
    // The bytes were accepted, but without record() nothing is kept.
    EXPECT_TRUE(call.audio().recording().empty());
}

TEST(CallAudio, RecvIsPacedInRealTime) {
    // However slow this machine, a paced source never yields more audio than the time that
    // passed, plus the first chunk, which is due at once.
    VORN_CallAudio audio;
    std::vector<char> buffer(640);  // 20 ms per read
    const auto start = Clock::now();
    int frames = 0;
    // The loop has no sleep of its own; read() has to hold it back.
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        ASSERT_EQ(audio.read(buffer.data(), 640), 320);
        ++frames;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // One frame for each 20 ms passed, plus the first: 300 ms allow at most 16. The time is taken
    // after the last read, so a delay on the machine can only raise the limit.
    EXPECT_LE(frames, elapsed.count() / 20 + 1);
    // Kept low so that a busy machine passes; it only shows that reads go on after the first one.
    EXPECT_GE(frames, 2);
}

// The state letter of one of this process's threads ('S' while it sleeps in a wait).
char thread_state(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(CallAudio, ResyncEndsAReadWaitingForItsFrame) {
    // A driver stopping a call's audio resyncs the call and joins its audio thread: the read
    // that thread waits in must end then, with its chunk, not when its frame is due. The frame
    // here is a minute long, so the read cannot have ended by its time.
    VORN_CallAudio audio;
    audio.play_tone(1000, 0.5);
    std::vector<char> buffer(60 * VORN_CallAudio::sample_rate * 4);
    ASSERT_EQ(audio.read(buffer.data(), static_cast<int>(buffer.size())),
              static_cast<int>(buffer.size() / 2));
    const auto second_due = Clock::now() + std::chrono::seconds(60);
    std::atomic<pid_t> reader_id{0};
    std::atomic<int> got{0};
    std::atomic<Clock::time_point> returned{};
    std::thread reader([&] {
        reader_id = static_cast<pid_t>(syscall(SYS_gettid));
        got = audio.read(buffer.data(), static_cast<int>(buffer.size()));
        returned = Clock::now();
    });
    // Nothing else makes the reader sleep: once it does, it waits for its frame.
    EXPECT_TRUE(
        sip_test::wait_until([&] { return reader_id != 0 && thread_state(reader_id) == 'S'; },
                             std::chrono::seconds(10), std::chrono::milliseconds(1)));
    audio.resync();
    reader.join();
    EXPECT_EQ(got, static_cast<int>(buffer.size() / 2));
    EXPECT_LT(returned.load(), second_due);
}

TEST(CallAudio, ToneHasItsFrequencyAndAmplitude) {
    VORN_CallAudio audio;
    audio.play_tone(1000, 0.5);
    // Read as one chunk because a first read is never held back, so the test doesn't take a
    // second.
    const auto samples = read_samples(audio, 8000);  // one second
    int peak = 0, crossings = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Widened to int first, since -32768 has no positive counterpart in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
        // Zero counts as positive, so a sample that lands exactly on 0 can't make one crossing
        // count twice.
        if (i > 0 && (samples[i - 1] < 0) != (samples[i] < 0)) {
            ++crossings;
        }
    }
    // Half of full scale: 0.5 * 32767 is about 16384.
    EXPECT_NEAR(peak, 16384, 100);
    // A sine changes its sign twice per period, so 1000 Hz gives 2000 changes in a second; the 4
    // allow for the two ends and for rounding near 0.
    EXPECT_NEAR(crossings, 2000, 4);
}

TEST(CallAudio, ToneStaysOnItsSineForAnHour) {
    // The tone is made by turning a vector step by step; whatever rounding adds up over an hour
    // of 20 ms reads must leave it on the sine it started on.
    VORN_CallAudio audio;
    const double frequency = 1000.0 / 3;  // no whole number of samples per period
    audio.play_tone(frequency, 0.8);
    const size_t frame = 160;
    // 50 reads of 20 ms make a second, so 180,000 reads make the hour.
    const size_t frames = 3600 * 50;
    std::vector<int16_t> samples;
    for (size_t i = 0; i < frames; ++i) {
        // Drops the pacing before each read; otherwise the test would take the hour it simulates.
        audio.resync();
        samples = read_samples(audio, frame);
    }
    // Index of the first sample in the last frame, 179,999 * 160 = 28,799,840. Only that frame is
    // compared, as the error would have grown largest there.
    const size_t first = (frames - 1) * frame;
    int worst = 0;
    for (size_t i = 0; i < frame; ++i) {
        // The expected phase is computed directly from the sample's index, not step by step. The
        // remainder by 8000 takes out whole turns first, so the sine gets a small angle and the
        // reference stays exact.
        const double phase = 2 * std::numbers::pi *
                             std::fmod(frequency * static_cast<double>(first + i), 8000) / 8000;
        const int expected = static_cast<int>(std::lround(0.8 * 32767 * std::sin(phase)));
        worst = std::max(worst, std::abs(expected - samples[i]));
    }
    // One step of the 16-bit scale, for a value that rounds the other way.
    EXPECT_LE(worst, 1);
}

TEST(CallAudio, PipeKeepsTheNewestSamplesInOrder) {
    // A pipe of four samples, pushed and pulled in steps that wrap around its end.
    struct Step {
        // Each step pushes first and then pulls. What it leaves in the pipe is there for the next
        // step, so the steps depend on their order.
        std::vector<int16_t> push;
        size_t pull;
        std::vector<int16_t> pulled;
    } steps[] = {
        {{1, 2, 3}, 2, {1, 2}},
        {{4, 5, 6}, 0, {}},                             // 3 to 6 fill it, wrapping
        {{7}, 3, {4, 5, 6}},                            // 3 dropped for 7
        {{}, 3, {7, 0, 0}},                             // then silence
        {{8, 9, 10, 11, 12, 13}, 4, {10, 11, 12, 13}},  // more than it holds at once
        {{14, 15}, 1, {14}},
        {{16, 17, 18, 19}, 5, {16, 17, 18, 19, 0}},  // 15 gives way
    };
    VORN_AudioPipe pipe(4);
    int number = 0;
    for (const Step &step : steps) {
        ++number;
        pipe.push(step.push.data(), step.push.size());
        // Filled with -1, a value no step expects, so a sample that pull() failed to write would
        // show.
        std::vector<int16_t> pulled(step.pull, -1);
        pipe.pull(pulled.data(), pulled.size());
        EXPECT_EQ(pulled, step.pulled) << "step " << number;
    }
}

TEST(CallAudio, RecordingPlaysBackAsWavFile) {
    VORN_CallAudio recorder;
    write_samples(recorder, ramp(10));  // before recording: discarded
    recorder.record();
    // Runs from -250 to 249, so negative samples and 0 go through the file as well.
    const auto sent = ramp(500, -250);
    write_samples(recorder, sent);
    EXPECT_EQ(recorder.recording(), sent);

    const sip_test::TempFolder folder;
    const std::string wav = folder.file("recording.wav");
    std::string error;
    ASSERT_TRUE(recorder.save_recording(wav, &error)) << error;

    VORN_CallAudio player;
    ASSERT_TRUE(player.play_wav(wav, &error)) << error;
    EXPECT_FALSE(player.source_finished());
    EXPECT_EQ(read_samples(player, 500), sent);
    // The 500 samples read above are the whole file, so the source is finished right after the
    // last one, without a further read that finds nothing.
    EXPECT_TRUE(player.source_finished());
    player.resync();
    EXPECT_EQ(read_samples(player, 10), std::vector<int16_t>(10, 0));  // then silence
}

// Builds a whole small WAV file with two silent samples. The size in its RIFF header is 40: 4
// bytes for "WAVE", 24 for the fmt chunk and 12 for the data chunk, each with its 8-byte chunk
// header.
std::string wav_header(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Lowest byte first, as RIFF stores its numbers: le(40, 4) gives the bytes 40, 0, 0, 0.
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    };
    return "RIFF" + le(40, 4) + "WAVEfmt " + le(16, 4) + le(format, 2) + le(channels, 2) +
           le(rate, 4) + le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) +
           le(bits, 2) + "data" + le(4, 4) + std::string(4, '\0');
}

TEST(CallAudio, WavFilesOfAnotherFormatAreRefused) {
    // The first four rows each change one field of an otherwise accepted header. "RIFF....WAVE" is
    // a header with no chunks after it, and the cut at 30 bytes falls inside the fmt chunk, after
    // 10 of its 16 bytes.
    struct Case {
        std::string content, reason;
    } cases[] = {
        {wav_header(1, 2, 8000, 16), "not 16-bit mono 8000 Hz PCM"},
        {wav_header(1, 1, 16000, 16), "not 16-bit mono 8000 Hz PCM"},
        {wav_header(1, 1, 8000, 8), "not 16-bit mono 8000 Hz PCM"},
        {wav_header(6, 1, 8000, 16), "not 16-bit mono 8000 Hz PCM"},
        {"RIFF....WAVE", "no audio data"},
        {"plain text, not a riff file", "not a WAV file"},
        {wav_header(1, 1, 8000, 16).substr(0, 30), "truncated chunk"},
    };
    VORN_CallAudio audio;
    // Set before the failing calls, so the last check can show that a refused file leaves the
    // earlier source in place.
    audio.play_tone(440, 1);
    const sip_test::TempFolder folder;
    for (const Case &c : cases) {
        const std::string file = folder.write("bad.wav", c.content);
        std::string error;
        EXPECT_FALSE(audio.play_wav(file, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(audio.play_wav("/nonexistent/a.wav", &error));
    // The message must name the file, so that whoever set it can see which one could not be
    // opened.
    EXPECT_NE(error.find("/nonexistent/a.wav"), std::string::npos) << error;
    EXPECT_NE(read_samples(audio, 100), std::vector<int16_t>(100, 0));  // still the tone
}

TEST(CallAudio, EchoPlaysBackWhatWasReceived) {
    VORN_CallAudio audio;
    audio.play_echo();
    // An echo with nothing to play gives a full frame of silence and not a short read.
    EXPECT_EQ(read_samples(audio, 4), std::vector<int16_t>(4, 0));  // nothing received yet
    write_samples(audio, ramp(100));
    audio.resync();
    // Asks for more than was received: the 100 samples come first and the other 60 are filled with
    // silence.
    auto played = read_samples(audio, 160);
    EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 100), ramp(100));
    EXPECT_EQ(std::vector<int16_t>(played.begin() + 100, played.end()),
              std::vector<int16_t>(60, 0));

    // At most one second is kept: the oldest audio goes first.
    write_samples(audio, ramp(12000));
    audio.resync();
    played = read_samples(audio, 8000);
    // One second is 8000 samples, so of the 12,000 written the first 4000 are gone and 4001 is the
    // oldest left.
    EXPECT_EQ(played.front(), 4001);
    EXPECT_EQ(played.back(), 12000);
}

TEST(CallAudio, SourcesChangeWhileAnotherThreadReads) {
    VORN_Call call(nullptr, "c");
    std::atomic<bool> done{false};
    // Counted here and checked after the join, so the reading thread makes no assertions itself.
    std::atomic<int> short_reads{0};
    std::thread reader([&] {
        std::vector<char> buffer(64);  // 1 ms per read
        // Paced to about 200 ms at most; `done` ends it sooner once the changes are through.
        for (int i = 0; i < 200 && !done; ++i) {
            if (call.recv(buffer.data(), 64) != 32) {
                ++short_reads;
            }
            // Gives the echo and the recording something to work on while they are being switched.
            call.send(buffer.data(), 32);
        }
    });
    // Each round goes through the sources, starts and drops a recording, and resets the pacing,
    // all while the other thread may be in the middle of a read or write.
    for (int i = 0; i < 50; ++i) {
        call.audio().play_tone(400 + i, 0.1);
        call.audio().play_echo();
        call.audio().record();
        call.audio().discard();
        // The last source set in each round, which the check after the join relies on.
        call.audio().play_silence();
        call.resync();
    }
    done = true;
    reader.join();
    EXPECT_EQ(short_reads, 0) << "every read got a whole frame, whatever the source was";
    std::vector<char> frame(64, 'x');
    ASSERT_EQ(call.recv(frame.data(), 64), 32);
    EXPECT_EQ(std::vector<char>(frame.begin(), frame.begin() + 32), std::vector<char>(32, 0))
        << "the source set last, silence, plays";
}

TEST(CallAudio, JoinedCallsHearEachOther) {
    // Held by pointer so the test can end this side while the other lives on.
    auto first = std::make_unique<VORN_CallAudio>();
    VORN_CallAudio second;
    VORN_CallAudio::join(*first, second);
    write_samples(*first, ramp(100));
    auto heard = read_samples(second, 160);
    EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + 100), ramp(100));
    EXPECT_EQ(std::vector<int16_t>(heard.begin() + 100, heard.end()), std::vector<int16_t>(60, 0));
    write_samples(second, ramp(50, 1000));
    EXPECT_EQ(read_samples(*first, 50), ramp(50, 1000));
    // The 50 samples from the other side have been read, so anything heard now could only be its
    // own ramp coming back.
    EXPECT_EQ(read_samples(*first, 10), std::vector<int16_t>(10, 0))
        << "its own audio is not heard";

    // At most 200 ms behind: the oldest audio goes first.
    write_samples(*first, ramp(4000));
    second.resync();
    heard = read_samples(second, VORN_CallAudio::join_limit);
    // At 200 ms, or 1600 samples of 8 kHz audio, the first one left of 4000 is 4000 - 1600 + 1 =
    // 2401.
    EXPECT_EQ(heard.front(), 4000 - static_cast<int>(VORN_CallAudio::join_limit) + 1);
    EXPECT_EQ(heard.back(), 4000);

    // A recording goes on beside the join.
    second.record();
    // The same samples must reach both places: the recording of this side and, as read below, the
    // ear of the other.
    write_samples(second, ramp(10, 7));
    EXPECT_EQ(second.recording(), ramp(10, 7));
    first->resync();
    EXPECT_EQ(read_samples(*first, 10), ramp(10, 7));

    // The end of one call leaves the other silent.
    write_samples(*first, ramp(10));
    first.reset();
    second.resync();
    // What the first call said before it ended is still played; silence comes only after it.
    EXPECT_EQ(read_samples(second, 10), ramp(10));
    second.resync();
    EXPECT_EQ(read_samples(second, 10), std::vector<int16_t>(10, 0));
    // A write with no partner left must still take the whole buffer.
    write_samples(second, ramp(10));
}

TEST(CallAudio, AJoinedCallEndsWhileTheOtherStreams) {
    // As the driver runs them: each call's audio on a thread of its own; one call's thread
    // stops and the call goes while the other's runs on.
    auto first = std::make_unique<VORN_Call>(nullptr, "first");
    VORN_Call second(nullptr, "second");
    VORN_CallAudio::join(first->audio(), second.audio());
    const auto stream = [](VORN_Call &call, std::atomic<bool> &done) {
        std::vector<char> buffer(64);  // 1 ms per read
        // Enough reads for about 300 ms, far more than the 40 ms the test sleeps, so both streams
        // are still running when the first is stopped.
        for (int i = 0; i < 300 && !done; ++i) {
            call.recv(buffer.data(), 64);
            call.send(buffer.data(), 32);
        }
    };
    std::atomic<bool> first_done{false}, second_done{false};
    // std::thread copies its arguments, so the call and the flag have to be wrapped in std::ref to
    // be shared with the test.
    std::thread first_audio(stream, std::ref(*first), std::ref(first_done));
    std::thread second_audio(stream, std::ref(second), std::ref(second_done));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first_done = true;
    // The thread must be over before the call is destroyed, as it uses the call until its last
    // read or write.
    first_audio.join();
    first.reset();
    // Leaves the second stream reading and writing for a while after its partner is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    second_done = true;
    second_audio.join();
}

}  // namespace
