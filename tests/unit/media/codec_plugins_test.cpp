// The codec plug-ins, loaded as the driver loads them: what they code and decode, the buffers
// they must stay within, and the per-call state of the codecs that keep one, across threads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/vorn.h"
#include "tests/unit/media/tone.h"

namespace {

std::unique_ptr<VORN_Codec> load_codec(const std::string &name) {
    const std::string path = std::string(CORE_PATH_BASE) + "/libexec/codecs/" + name + ".so";
    void *handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    auto create = reinterpret_cast<vorn_codec_create_fn>(dlsym(handle, "codec_create"));
    if (create == nullptr) {
        ADD_FAILURE() << path << " has no codec_create";
        return nullptr;
    }
    return std::unique_ptr<VORN_Codec>(create());
}

// Codes `input` in chunks of `chunk` samples and decodes each result, as an audio thread does;
// the decoded audio, and the coded sizes in order.
struct RoundTrip {
    std::vector<int16_t> decoded;
    std::vector<int> coded_sizes;
};

RoundTrip round_trip(VORN_Codec &codec, const std::vector<int16_t> &input, size_t chunk) {
    const int capacity = static_cast<int>(chunk) * 4;  // packet size x 32 bytes
    std::vector<char> coded(capacity);
    std::vector<char> audio(capacity);
    RoundTrip result;
    for (size_t at = 0; at + chunk <= input.size(); at += chunk) {
        std::vector<char> source(chunk * 2);
        std::memcpy(source.data(), input.data() + at, chunk * 2);
        const int e = codec.encode(coded.data(), capacity, source.data(), chunk * 2);
        result.coded_sizes.push_back(e);
        const int d = codec.decode(audio.data(), capacity, coded.data(), e);
        EXPECT_GE(d, 0);
        EXPECT_LE(d, capacity);
        const auto *samples = reinterpret_cast<const int16_t *>(audio.data());
        result.decoded.insert(result.decoded.end(), samples, samples + std::max(d, 0) / 2);
    }
    return result;
}

double signal_to_noise_db(const std::vector<int16_t> &original, const std::vector<int16_t> &copy) {
    double signal = 0;
    double noise = 0;
    for (size_t i = 0; i < original.size() && i < copy.size(); ++i) {
        signal += double(original[i]) * original[i];
        noise += double(original[i] - copy[i]) * (original[i] - copy[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

}  // namespace

TEST(G711Plugins, CodeOneBytePerSampleAndDecodeCloseToTheOriginal) {
    for (const char *name : {"pcmu", "pcma"}) {
        SCOPED_TRACE(name);
        auto codec = load_codec(name);
        ASSERT_TRUE(codec);
        const std::vector<int16_t> tone = sine(1000, 8000, 8000);
        const RoundTrip result = round_trip(*codec, tone, 160);
        for (int size : result.coded_sizes) {
            ASSERT_EQ(size, 160);
        }
        ASSERT_EQ(result.decoded.size(), tone.size());
        EXPECT_GT(signal_to_noise_db(tone, result.decoded), 30);
    }
}

TEST(CodecPlugins, StayWithinTheBuffersTheyAreGiven) {
    const std::vector<int16_t> tone = sine(1000, 8000, 320);
    for (const char *name : {"pcmu", "pcma", "speex", "g722", "opus", "gsm", "g729"}) {
        SCOPED_TRACE(name);
        auto codec = load_codec(name);
        ASSERT_TRUE(codec);
        // Room for 10 coded bytes, guarded by bytes that must stay untouched.
        std::vector<char> buffer(10 + 64, 'x');
        std::vector<char> source(tone.size() * 2);
        std::memcpy(source.data(), tone.data(), source.size());
        const int e = codec->encode(buffer.data(), 10, source.data(), source.size());
        EXPECT_GE(e, 0);
        EXPECT_LE(e, 10);
        EXPECT_EQ(std::string(buffer.begin() + 10, buffer.end()), std::string(64, 'x'));

        std::vector<char> coded(640);
        const int full = codec->encode(coded.data(), coded.size(), source.data(), source.size());
        std::vector<char> audio(10 + 64, 'x');
        const int d = codec->decode(audio.data(), 10, coded.data(), full);
        EXPECT_GE(d, 0);
        EXPECT_LE(d, 10);
        EXPECT_EQ(std::string(audio.begin() + 10, audio.end()), std::string(64, 'x'));

        EXPECT_EQ(codec->decode(audio.data(), 10, coded.data(), 0), 0);
    }
}

// A second of a 1 kHz tone coded in 20 ms chunks, as an audio thread does at the default
// packet size: the bytes each chunk codes into (0: varying), and the least signal-to-noise
// ratio of the decoded tone, a few dB below what each codec is known to reach on a tone.
TEST(CodecPlugins, CodeAToneAtTheirExpectedQuality) {
    const struct {
        const char *name;
        int coded_bytes;
        double snr_db;
    } cases[] = {
        {"pcmu", 160, 30}, {"pcma", 160, 30}, {"g722", 160, 40}, {"speex", 0, 18},
        {"opus", 0, 20},   {"gsm", 33, 35},   {"g729", 20, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&] {  // a fresh stream for each codec
            auto codec = load_codec(c.name);
            ASSERT_TRUE(codec);
            const std::vector<int16_t> tone = sine(1000, 8000, 8000);
            const RoundTrip result = round_trip(*codec, tone, 160);
            for (int size : result.coded_sizes) {
                ASSERT_GT(size, 0);
                if (c.coded_bytes > 0) {
                    ASSERT_EQ(size, c.coded_bytes);
                }
            }
            ASSERT_EQ(result.decoded.size(), tone.size());
            // The coders settle in the first tenth of a second.
            const std::vector<int16_t> settled(result.decoded.begin() + 800, result.decoded.end());
            EXPECT_EQ(dominant_frequency(settled), 1000);
            EXPECT_GE(tone_snr_db(settled, 1000), c.snr_db);
        })
            .join();
    }
}

TEST(SpeexPlugin, CodesWholeWidebandFramesOfTheHostsAudio) {
    auto codec = load_codec("speex");
    ASSERT_TRUE(codec);
    const std::vector<int16_t> tone = sine(1000, 8000, 8000);

    const RoundTrip per_20ms = round_trip(*codec, tone, 160);
    for (int size : per_20ms.coded_sizes) {
        ASSERT_GT(size, 0);
        ASSERT_EQ(size, per_20ms.coded_sizes[0]);  // constant bit rate
    }
    EXPECT_EQ(per_20ms.decoded.size(), tone.size());
    EXPECT_EQ(dominant_frequency(per_20ms.decoded), 1000);

    // 10 ms chunks complete a frame every second call; the rest waits for the next one. On a
    // thread of its own, so that the stream starts afresh.
    std::thread([&] {
        const RoundTrip per_10ms = round_trip(*codec, tone, 80);
        for (size_t i = 0; i < per_10ms.coded_sizes.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(per_10ms.coded_sizes[i], 0) << i;
            } else {
                EXPECT_GT(per_10ms.coded_sizes[i], 0) << i;
            }
        }
        EXPECT_EQ(dominant_frequency(per_10ms.decoded), 1000);
    }).join();
}

// Chunks that make no whole frame: what is short of one waits for the next call, so that each
// frame is coded once and in order. The bytes each chunk codes into, in a cycle (-1: some).
TEST(CodecPlugins, KeepWhatIsShortOfAWholeFrameForTheNextCall) {
    const struct {
        const char *name;
        size_t chunk;  // samples
        std::vector<int> coded_bytes;
    } cases[] = {
        {"gsm", 80, {0, 33}},    // 20 ms frames from 10 ms chunks
        {"gsm", 240, {33, 66}},  // and from 30 ms chunks
        {"g729", 240, {30}},     // three 10 ms frames a chunk
        {"g722", 80, {80}},      // a byte a sample
        {"opus", 80, {-1}},      // a 10 ms frame a chunk
        {"opus", 240, {-1}},     // three 10 ms frames in one packet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(c.chunk));
        std::thread([&] {
            auto codec = load_codec(c.name);
            ASSERT_TRUE(codec);
            const std::vector<int16_t> tone = sine(1000, 8000, 9600);  // whole chunks and frames
            const RoundTrip result = round_trip(*codec, tone, c.chunk);
            for (size_t i = 0; i < result.coded_sizes.size(); ++i) {
                const int expected = c.coded_bytes[i % c.coded_bytes.size()];
                if (expected < 0) {
                    EXPECT_GT(result.coded_sizes[i], 0) << i;
                } else {
                    EXPECT_EQ(result.coded_sizes[i], expected) << i;
                }
            }
            EXPECT_EQ(result.decoded.size(), tone.size());
            EXPECT_EQ(dominant_frequency(result.decoded), 1000);
        }).join();
    }
}

TEST(CodecPlugins, KeepEachThreadsStreamApart) {
    for (const char *name : {"speex", "g722", "opus", "gsm", "g729"}) {
        SCOPED_TRACE(name);
        auto codec = load_codec(name);
        ASSERT_TRUE(codec);
        const double frequencies[] = {600, 1400, 2200};
        std::vector<double> heard(std::size(frequencies));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < std::size(frequencies); ++i) {
            threads.emplace_back([&, i] {
                // 10 ms chunks, so that a stream keeps half a frame between calls.
                const RoundTrip result = round_trip(*codec, sine(frequencies[i], 8000, 16000), 80);
                heard[i] = dominant_frequency(result.decoded);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        for (size_t i = 0; i < std::size(frequencies); ++i) {
            EXPECT_EQ(heard[i], frequencies[i]);
        }
    }
}
