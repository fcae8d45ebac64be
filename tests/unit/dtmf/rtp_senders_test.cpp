// The two RFC 2833 senders of a call's RTP object, as the far end receives their packets: the
// strict sender's sequence, durations, rounding and timestamp advance, the library's sender,
// each at the clock of the stream's telephone-events, and what happens without a codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/unit/dtmf/stream_fixture.h"

using namespace std::chrono_literals;

namespace {

// What a digit sent at the stream's timestamp left on the wire: the last audio packet before
// its events, the events, and the first audio packet after them.
struct Burst {
    RtpPacket before;
    std::vector<RtpPacket> events;
    RtpPacket after;
};

enum class Sender { library, strict };

// Sends `digit` once the stream runs (under the global lock, as the command does) and collects
// its burst; fails the test when the audio does not resume after it.
Burst send_digit(DtmfStream &stream, Sender sender, char digit, unsigned int duration) {
    EXPECT_TRUE(stream.wait_audio());
    {
        VORN_GlobalLock lock;
        if (sender == Sender::strict) {
            stream.rtp.send_dtmf_strict(digit, duration);
        } else {
            stream.rtp.send_dtmf(digit, duration);
        }
    }
    const int audio = stream.codec.payload_type;
    // The audio packet after the burst, then the burst itself.
    auto resumed = [&](const std::vector<RtpPacket> &packets) {
        const auto first_event = std::find_if(packets.begin(), packets.end(),
                                              [&](auto &p) { return p.payload_type != audio; });
        return first_event != packets.end() &&
               std::any_of(first_event, packets.end(),
                           [&](auto &p) { return p.payload_type == audio; });
    };
    EXPECT_TRUE(stream.far.wait(resumed, 5s)) << "no audio after the digit";
    Burst burst;
    const std::vector<RtpPacket> packets = stream.far.packets();
    auto at = std::find_if(packets.begin(), packets.end(),
                           [&](auto &p) { return p.payload_type != audio; });
    if (at == packets.end() || at == packets.begin()) {
        return burst;
    }
    burst.before = *(at - 1);
    for (; at != packets.end() && at->payload_type != audio; ++at) {
        burst.events.push_back(*at);
    }
    if (at != packets.end()) {
        burst.after = *at;
    }
    return burst;
}

struct StrictCase {
    const char *what;
    const StreamCodec *codec;
    unsigned int packet_size;  // as an answer may have set it
    unsigned int duration;     // in 1/8000 s
    char digit;
    int event;
    std::vector<int> durations;  // of the packets before the end; the first has the marker
    int total;                   // of the three end packets
    uint32_t advance;            // of the stream's timestamp, in its own clock
};

}  // namespace

TEST(StrictSender, SendsTheEventPacketByPacketAndMovesTheStreamPastIt) {
    const std::vector<int> longest = [] {
        std::vector<int> durations;
        for (int k = 0; k < 136; ++k) {
            durations.push_back(k * 480);
        }
        return durations;
    }();
    const StrictCase cases[] = {
        {"300 at 20 ms: two steps", &pcmu_stream, 20, 300, '5', 5, {0, 160}, 320, 320},
        {"300 at 30 ms: one step", &pcmu_stream, 30, 300, '5', 5, {0}, 240, 240},
        {"under half a step: no step", &pcmu_stream, 20, 79, '5', 5, {0}, 0, 0},
        {"half a step rounds up", &pcmu_stream, 20, 80, '5', 5, {0}, 160, 160},
        {"a lower-case letter", &pcmu_stream, 20, 300, 'a', 12, {0, 160}, 320, 320},
        {"star", &pcmu_stream, 20, 300, '*', 10, {0, 160}, 320, 320},
        {"pound", &pcmu_stream, 20, 300, '#', 11, {0, 160}, 320, 320},
        {"D", &pcmu_stream, 20, 300, 'D', 15, {0, 160}, 320, 320},
        {"flash", &pcmu_stream, 20, 300, '!', 16, {0, 160}, 320, 320},
        // A peer's ptime reaches the packet size unchecked: the step keeps to 10 to 60 ms.
        {"ptime 0 steps 10 ms", &pcmu_stream, 0, 300, '1', 1, {0, 80, 160, 240}, 320, 320},
        {"ptime 100000 steps 60 ms", &pcmu_stream, 100000, 300, '1', 1, {0}, 480, 480},
        // Longer than the 16-bit field: as long as it carries, in whole steps.
        {"a duration past the field", &pcmu_stream, 60, 100000, '9', 9, longest, 136 * 480,
         136 * 480},
        // Events and stream at 48 kHz: every duration six times the 8 kHz one.
        {"Opus", &opus_stream, 20, 300, '5', 5, {0, 960}, 1920, 1920},
        // Speex's events run at 8000 as its SDP says; its stream at 16000 moves twice as far.
        {"Speex", &speex_stream, 20, 300, '5', 5, {0, 160}, 320, 640},
    };
    for (const StrictCase &c : cases) {
        SCOPED_TRACE(c.what);
        MediaDriver media(rtp_config({c.codec->item}));
        ASSERT_EQ(media.load_result, 0);
        DtmfStream stream(media, *c.codec);
        stream.rtp.set_packet_size(c.packet_size);
        const Burst burst = send_digit(stream, Sender::strict, c.digit, c.duration);

        ASSERT_EQ(burst.events.size(), c.durations.size() + 3);
        const uint32_t start = burst.events[0].timestamp;
        EXPECT_EQ(start, burst.before.timestamp + c.codec->frame) << "at the stream's timestamp";
        for (size_t i = 0; i < burst.events.size(); ++i) {
            const RtpPacket &packet = burst.events[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(packet.payload_type, c.codec->event_type);
            EXPECT_EQ(packet.timestamp, start);
            EXPECT_EQ(packet.marker, i == 0);
            EXPECT_EQ(packet.event(), c.event);
            EXPECT_EQ(packet.volume(), 10);
            EXPECT_EQ(packet.end(), i >= c.durations.size());
            EXPECT_EQ(packet.duration(), i < c.durations.size() ? c.durations[i] : c.total);
            EXPECT_EQ(packet.sequence, static_cast<uint16_t>(burst.events[0].sequence +
                                                             std::min(i, c.durations.size())))
                << "the end is one packet sent three times";
        }
        EXPECT_EQ(burst.after.timestamp, start + c.advance);
    }
}

TEST(StrictSender, SendsNothingForADigitOutsideTheTableAndKeepsTheStreamGoing) {
    MediaDriver media(rtp_config({pcmu_stream.item}));
    DtmfStream stream(media, pcmu_stream);
    ASSERT_TRUE(stream.wait_audio());
    for (const char digit : {'x', 'E', '\0', ' '}) {
        VORN_GlobalLock lock;
        stream.rtp.send_dtmf_strict(digit, 300);
    }
    EXPECT_TRUE(media.host.has_log("Bad dtmf: x", "warn"));
    EXPECT_TRUE(media.host.has_log("Bad dtmf: E", "warn"));
    // The lock was given back: the audio goes on, and nothing but audio arrives.
    const size_t audio = of_type(stream.far.packets(), pcmu_stream.payload_type).size();
    ASSERT_TRUE(stream.wait_audio(audio + 10));
    EXPECT_EQ(of_type(stream.far.packets(), 101).size(), 0u);
}

TEST(LibrarySender, SendsAtTheStreamsTimestampWithoutMovingIt) {
    const struct {
        const StreamCodec *codec;
        int total;  // the duration of its end packets
    } cases[] = {
        {&pcmu_stream, 300},
        {&opus_stream, 1800},
        {&speex_stream, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec->name);
        MediaDriver media(rtp_config({c.codec->item}));
        ASSERT_EQ(media.load_result, 0);
        DtmfStream stream(media, *c.codec);
        const Burst burst = send_digit(stream, Sender::library, '7', 300);
        ASSERT_GE(burst.events.size(), 3u);
        const uint32_t start = burst.events[0].timestamp;
        EXPECT_EQ(start, burst.before.timestamp + c.codec->frame);
        EXPECT_TRUE(burst.events[0].marker);
        for (const RtpPacket &packet : burst.events) {
            EXPECT_EQ(packet.payload_type, c.codec->event_type);
            EXPECT_EQ(packet.timestamp, start);
            EXPECT_EQ(packet.event(), 7);
        }
        EXPECT_TRUE(burst.events.back().end());
        EXPECT_EQ(burst.events.back().duration(), c.total);
        EXPECT_EQ(burst.after.timestamp, start);
    }
}

TEST(RtpSenders, SendNothingBeforeAStreamHasPickedItsCodec) {
    MediaDriver media(rtp_config({pcmu_stream.item}));
    // A held call's stream is muted from its start: it never picks a codec.
    DtmfStream stream(media, pcmu_stream, "sendonly");
    ASSERT_TRUE(wait_until([&] { return media.host.has_log("Audio stream started"); }, 5s));
    ASSERT_FALSE(stream.codec_picked());
    {
        VORN_GlobalLock lock;
        stream.rtp.send_dtmf('5', 300);
        stream.rtp.send_dtmf_strict('5', 300);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(stream.far.packets().empty());
}
