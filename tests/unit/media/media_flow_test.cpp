// Audio from one call to another through two RTP objects on loopback, without SIP: each codec
// in turn, muted streams, and a far end that starts late or pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/unit/media/media_fixture.h"
#include "tests/unit/media/tone.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t one_second = 8000;

}  // namespace

// A codec, and the least signal-to-noise ratio of the tones through it (1 kHz one way, 1.8 kHz
// the other): what the codec is expected to keep of a tone, with room for a packet that a
// loaded machine delivers late. CodecPlugins.CodeAToneAtTheirExpectedQuality holds the coding
// alone to closer figures.
struct FlowCase {
    PayloadItem item;
    double snr_db;
};
void PrintTo(const FlowCase &c, std::ostream *out) {
    PrintTo(c.item, out);
}

class CodecFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(CodecFlow, CarriesAToneFromOneCallToTheOther) {
    MediaDriver media(rtp_config({GetParam().item}));
    ASSERT_EQ(media.load_result, 0);
    MediaPair pair(media);
    ASSERT_FALSE(pair.answer.empty());
    pair.call_a->audio().record();
    pair.call_b->audio().record();
    pair.start();
    // The tones start once each end hears the other: a decoder that starts after the first
    // packets of a stream (its thread late on a loaded machine) is out of step with the coder
    // from then on, which sends Speex astray on a pure tone.
    ASSERT_TRUE(wait_until(
        [&] {
            return !pair.call_a->audio().recording().empty() &&
                   !pair.call_b->audio().recording().empty();
        },
        10s));
    pair.call_a->audio().play_tone(1000, 0.5);
    pair.call_b->audio().play_tone(1800, 0.5);
    const size_t started_a = pair.call_a->audio().recording().size();
    const size_t started_b = pair.call_b->audio().recording().size();

    // Half a second to settle, then one second of what arrived.
    const std::vector<int16_t> at_b =
        record_more(*pair.call_b, started_b + one_second / 2, one_second, 10s);
    const std::vector<int16_t> at_a =
        record_more(*pair.call_a, started_a + one_second / 2, one_second, 10s);
    ASSERT_EQ(at_b.size(), one_second);
    ASSERT_EQ(at_a.size(), one_second);
    EXPECT_EQ(dominant_frequency(at_b), 1000);
    EXPECT_EQ(dominant_frequency(at_a), 1800);
    EXPECT_GE(tone_snr_db(at_b, 1000), GetParam().snr_db);
    EXPECT_GE(tone_snr_db(at_a, 1800), GetParam().snr_db);
    EXPECT_TRUE(media.host.has_log("Audio streaming started (mute: 0)", "debug"));
    EXPECT_TRUE(media.host.has_log("Send codec = " + media.driver.payload_list[0], "info"));

    pair.a->audio_stop();
    pair.b->audio_stop();
    EXPECT_EQ(media.host.count_log("Audio stream stopped", "info"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecFlow,
    testing::Values(FlowCase{{"pcmu", "8000"}, 30}, FlowCase{{"pcma", "8000"}, 30},
                    FlowCase{{"speex", "16000"}, 15}, FlowCase{{"g722", "8000"}, 30},
                    FlowCase{{"opus", "48000"}, 15}, FlowCase{{"gsm", "8000"}, 20},
                    FlowCase{{"g729", "8000"}, 15}),
    [](const auto &info) { return info.param.item.name; });

// A peer that numbers Opus 120 in its offer: both ends stream Opus under 120.
TEST(DynamicPayloadFlow, CarriesOpusUnderTheNumberOfTheOffer) {
    MediaDriver media(rtp_config({{"opus", "48000"}, {"pcmu", "8000"}}));
    MediaPair pair(media);
    // The offer as a peer that chose 120 would have sent it, answered again.
    pair.offer = std::regex_replace(pair.offer, std::regex("RTP/AVP 111 "), "RTP/AVP 120 ");
    pair.offer = std::regex_replace(pair.offer, std::regex(":111 "), ":120 ");
    media.store_sdp(pair.call_b->get_id(), pair.offer);
    pair.answer = pair.b->build_answer_sdp(media.driver.sdp_table[pair.call_b->get_id()]);
    ASSERT_NE(pair.answer.find("a=rtpmap:120 opus/48000/2"), std::string::npos) << pair.answer;
    media.store_sdp(pair.call_a->get_id(), pair.answer);
    pair.a->set_call(pair.call_a.get());
    pair.b->set_call(pair.call_b.get());
    ASSERT_EQ(pair.a->payload, 120);
    ASSERT_EQ(pair.b->payload, 120);

    pair.call_a->audio().play_tone(1000, 0.5);
    pair.call_b->audio().record();
    pair.start();
    const std::vector<int16_t> at_b = record_more(*pair.call_b, one_second / 2, one_second, 10s);
    ASSERT_EQ(at_b.size(), one_second);
    EXPECT_EQ(dominant_frequency(at_b), 1000);
    EXPECT_EQ(media.host.count_log("Send codec = OPUS/48000", "info"), 2u);
    EXPECT_FALSE(media.host.has_log("Payload has been set to '120'"));
}

TEST(MutedFlow, AnswersTheHostWithSilenceAndSendsNothing) {
    for (const char *mode : {"sendonly", "recvonly", "none", ""}) {
        SCOPED_TRACE(mode);
        MediaDriver media(rtp_config({{"pcmu", "8000"}}));
        MediaPair pair(media, mode);
        pair.call_a->audio().play_tone(1000, 0.5);
        pair.call_b->audio().play_tone(1000, 0.5);
        pair.call_a->audio().record();
        pair.start();

        const std::vector<int16_t> at_a = record_more(*pair.call_a, 0, one_second / 2, 10s);
        ASSERT_EQ(at_a.size(), one_second / 2);
        EXPECT_TRUE(std::all_of(at_a.begin(), at_a.end(), [](int16_t s) { return s == 0; }));
        EXPECT_TRUE(media.host.has_log("Audio streaming started (mute: 1)", "debug"));
        EXPECT_EQ(stats(pair.a).packet_sent, 0u);
        EXPECT_EQ(pair.a->send_codec, nullptr);  // a muted stream picks no codec
        pair.a->audio_stop();
        pair.b->audio_stop();
        EXPECT_EQ(stats(pair.b).packet_recv, 0u);
    }
}

TEST(TimestampFlow, HearsAFarEndThatStartsLate) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    MediaPair pair(media);
    pair.call_b->audio().play_tone(1000, 0.5);
    pair.call_a->audio().record();
    pair.start(pair.a);
    ASSERT_TRUE(wait_until([&] { return stats(pair.a).packet_sent >= 25; }, 10s));
    EXPECT_TRUE(pair.call_a->audio().recording().empty());

    pair.start(pair.b);
    const std::vector<int16_t> at_a = record_more(*pair.call_a, one_second / 2, one_second, 10s);
    ASSERT_EQ(at_a.size(), one_second);
    EXPECT_EQ(dominant_frequency(at_a), 1000);
}

TEST(TimestampFlow, HearsAFarEndAgainAfterItPauses) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    MediaPair pair(media);
    pair.call_b->audio().play_tone(1000, 0.5);
    pair.call_a->audio().record();
    pair.start();
    ASSERT_EQ(record_more(*pair.call_a, 0, one_second / 2, 10s).size(), one_second / 2);

    pair.b->audio_stop();
    const uint64_t sent = stats(pair.a).packet_sent;
    ASSERT_TRUE(wait_until([&] { return stats(pair.a).packet_sent >= sent + 25; }, 10s));
    pair.call_b->audio().play_tone(600, 0.5);
    pair.start(pair.b);

    const size_t paused_at = pair.call_a->audio().recording().size();
    const std::vector<int16_t> at_a =
        record_more(*pair.call_a, paused_at + one_second / 2, one_second, 10s);
    ASSERT_EQ(at_a.size(), one_second);
    EXPECT_EQ(dominant_frequency(at_a), 600);
}

TEST(FrameSize, FollowsThePacketSizeOfTheCallsAgent) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    media.driver.aor_table["alice"].packet_size = 30;
    MediaPair pair(media);
    pair.call_a->set_property("aor", "alice");
    pair.a->set_call(pair.call_a.get());
    EXPECT_EQ(pair.a->get_packet_size(), 30u);
    pair.start();
    ASSERT_TRUE(wait_until([&] { return stats(pair.a).packet_sent >= 10; }, 10s));
    pair.a->audio_stop();
    const rtp_stats_t sent = stats(pair.a);
    EXPECT_EQ(sent.sent / sent.packet_sent, 12u + 240u);  // header, 30 ms of PCMU
}
