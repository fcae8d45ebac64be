// Audio from one call to another through two RTP objects on loopback, without SIP: each codec
// in turn, muted streams, and a far end that starts late or pauses.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/media/media_fixture.h"
#include "tests/unit/media/tone.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t one_second = 8000;

}  // namespace

class CodecFlow : public testing::TestWithParam<PayloadItem> {};

TEST_P(CodecFlow, CarriesAToneFromOneCallToTheOther) {
    MediaDriver media(rtp_config({GetParam()}));
    ASSERT_EQ(media.load_result, 0);
    MediaPair pair(media);
    ASSERT_FALSE(pair.answer.empty());
    pair.call_a->audio().play_tone(1000, 0.5);
    pair.call_b->audio().play_tone(1800, 0.5);
    pair.call_a->audio().record();
    pair.call_b->audio().record();
    pair.start();

    // Half a second to settle, then one second of what arrived.
    const std::vector<int16_t> at_b = record_more(*pair.call_b, one_second / 2, one_second, 10s);
    const std::vector<int16_t> at_a = record_more(*pair.call_a, one_second / 2, one_second, 10s);
    ASSERT_EQ(at_b.size(), one_second);
    ASSERT_EQ(at_a.size(), one_second);
    EXPECT_EQ(dominant_frequency(at_b), 1000);
    EXPECT_EQ(dominant_frequency(at_a), 1800);
    EXPECT_TRUE(media.host.has_log("Audio streaming started (mute: 0)", "debug"));
    EXPECT_TRUE(media.host.has_log("Send codec = " + media.driver.payload_list[0], "info"));

    pair.a->audio_stop();
    pair.b->audio_stop();
    EXPECT_EQ(media.host.count_log("Audio stream stopped", "info"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecFlow,
                         testing::Values(PayloadItem{"pcmu", "8000"}, PayloadItem{"pcma", "8000"},
                                         PayloadItem{"speex", "16000"}),
                         [](const auto &info) { return info.param.name; });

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
