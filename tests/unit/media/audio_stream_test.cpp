// Binding a host call to its RTP object, and starting and stopping the audio thread.
#include <gtest/gtest.h>

#include <climits>
#include <latch>
#include <thread>

#include "tests/unit/media/media_fixture.h"

using namespace std::chrono_literals;

namespace {

const std::string sdp_with_payloads(const std::string &payloads) {
    return "v=0\r\no=peer 5 5 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
           "m=audio 4000 RTP/AVP " +
           payloads + "\r\n";
}

// The position of the first log line with `text` from `from` on; npos without one.
size_t log_position(vorn::CapturingHost &host, const std::string &text, size_t from = 0) {
    const std::vector<vorn::LogLine> lines = host.logs();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].text == text) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

TEST(SetCall, ClampsThePacketSizeOfTheCallsAgent) {
    const std::pair<int32_t, unsigned int> cases[] = {
        {3, 5},       {0, 5},       {4, 5},       {5, 5},     {20, 20},
        {1000, 1000}, {1001, 1000}, {2000, 1000}, {-1, 1000}, {INT_MIN, 1000},
    };
    for (const auto &[configured, expected] : cases) {
        MediaDriver media(rtp_config({{"pcmu", "8000"}}));
        media.driver.aor_table["alice"].packet_size = configured;
        auto call = media.make_call("call-1", "alice");
        VORN_Driver_SIP_RTP rtp(&media.driver);
        media.host.clear();
        rtp.set_call(call.get());
        EXPECT_EQ(rtp.get_packet_size(), expected) << configured;
        EXPECT_EQ(rtp.call, call.get());
        EXPECT_EQ(media.host.count_log("Packet size set to " + std::to_string(expected) + " msecs"),
                  0u);
    }
}

TEST(SetCall, GivesACallWithoutAgentRecordPacketSize20) {
    for (const char *aor : {"", "bob"}) {
        MediaDriver media(rtp_config({{"pcmu", "8000"}}));
        media.driver.aor_table["alice"].packet_size = 60;
        auto call = media.make_call("call-1", aor);
        VORN_Driver_SIP_RTP rtp(&media.driver);
        rtp.set_packet_size(90);
        rtp.set_call(call.get());
        EXPECT_EQ(rtp.get_packet_size(), 20u) << aor;
        EXPECT_EQ(media.driver.aor_table.count(aor), 0u);  // the lookup adds no record
    }
}

TEST(SetCall, PicksTheFirstPayloadOfTheStoredSdpThatIsLoaded) {
    const std::pair<std::string, int> cases[] = {
        {"18 8 0", 8},  // the SDP's order wins over the configuration's
        {"0 8", 0},    {"101 8", 8}, {"18 9", -1}, {"-1 200", -1},
    };
    for (const auto &[payloads, expected] : cases) {
        MediaDriver media(rtp_config({{"pcmu", "8000"}, {"pcma", "8000"}}));
        auto call = media.make_call("call-1");
        media.store_sdp("call-1", sdp_with_payloads(payloads));
        VORN_Driver_SIP_RTP rtp(&media.driver);
        rtp.payload = 0;
        rtp.set_call(call.get());
        EXPECT_EQ(rtp.payload, expected) << payloads;
    }
}

TEST(SetCall, KeepsThePayloadWithoutStoredSdp) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    auto call = media.make_call("call-1");
    VORN_Driver_SIP_RTP rtp(&media.driver);
    rtp.payload = 8;
    rtp.set_call(call.get());
    EXPECT_EQ(rtp.payload, 8);
    EXPECT_TRUE(media.host.has_log("Trying to start a call without SDP!", "warn"));
}

// One call's RTP object, bound to its call with a session for `mode` (or without session).
class AudioThread : public testing::Test {
  protected:
    void bind(const std::string &mode, bool with_session = true) {
        rtp.set_streaming_mode(mode);
        if (with_session) {
            rtp.create_rtp_session();
        }
        rtp.set_call(call.get());
    }

    MediaDriver media{rtp_config({{"pcmu", "8000"}})};
    std::unique_ptr<VORN_Call> call = media.make_call("call-1");
    VORN_Driver_SIP_RTP rtp{&media.driver};
};

TEST_F(AudioThread, EndsWithoutStreamingWhenThePayloadHasNoCodec) {
    media.store_sdp("call-1", sdp_with_payloads("18"));
    bind("sendrecv");
    ASSERT_EQ(rtp.payload, -1);
    rtp.audio_start();
    ASSERT_TRUE(media.host.wait_log("Cannot use payload -1", 5s));
    rtp.audio_stop();  // joins the thread that ended by itself
    EXPECT_TRUE(media.host.has_log("Audio stopped", "info"));
    EXPECT_FALSE(media.host.has_log("Audio stream stopped"));
}

TEST_F(AudioThread, EndsAtOnceWithoutSession) {
    bind("sendrecv", false);
    rtp.audio_start();
    rtp.audio_stop();
    EXPECT_TRUE(media.host.has_log("Audio stream started", "info"));
    EXPECT_FALSE(media.host.has_log("Cannot use payload -1"));
    EXPECT_FALSE(media.host.has_log("Audio stream stopped"));
}

TEST_F(AudioThread, StartingAgainStopsAndJoinsTheRunningThreadFirst) {
    bind("none");
    rtp.audio_start();
    rtp.audio_start();
    EXPECT_NE(rtp.audio_thread, 0u);

    const size_t stopping = log_position(media.host, "Stopping audio...");
    const size_t ended = log_position(media.host, "Audio stream stopped");
    const size_t joined = log_position(media.host, "Audio stopped");
    ASSERT_NE(joined, std::string::npos);
    // The stop request goes out before "Stopping audio...", so the first thread may log its
    // end before that line: only the join is sure to come after both.
    EXPECT_LT(stopping, joined);
    EXPECT_LT(ended, joined);
    // The second thread runs only once the first has been joined.
    ASSERT_TRUE(wait_until(
        [&] {
            return log_position(media.host, "Audio stream started", joined) != std::string::npos;
        },
        5s));
    rtp.audio_stop();
    EXPECT_EQ(media.host.count_log("Audio stream stopped"), 2u);
    EXPECT_EQ(rtp.audio_thread, 0u);
}

// Two starts racing must not both start a thread next to each other: the thread whose handle
// the second overwrote would never be joined, and the stop after them would join one thread.
TEST_F(AudioThread, StartedFromTwoThreadsAtOnceRunsOneStreamAtATime) {
    bind("none");
    for (int round = 0; round < 50; ++round) {
        std::latch go(2);
        auto start = [&] {
            go.arrive_and_wait();
            rtp.audio_start();
        };
        std::thread first(start);
        std::thread second(start);
        first.join();
        second.join();
        rtp.audio_stop();
        ASSERT_EQ(rtp.audio_thread, 0u);
        // Each start but the last stopped and joined the stream before it.
        ASSERT_EQ(media.host.count_log("Audio stopped"), 2u * (round + 1)) << round;
    }
}

TEST_F(AudioThread, IsStoppedBeforeItsCallIsBoundAgain) {
    bind("none");
    rtp.audio_start();
    rtp.set_call(call.get());
    EXPECT_EQ(rtp.audio_thread, 0u);
    EXPECT_TRUE(media.host.has_log("Audio stream stopped"));
}

TEST(MediaRelease, DeletesTheRtpObjectsJoiningTheirThreadsAndFreesTheSdps) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    auto call = media.make_call("call-1");
    media.store_sdp("call-1", sdp_with_payloads("0"));
    media.store_sdp("call-2", sdp_with_payloads("8"));
    auto *rtp = new VORN_Driver_SIP_RTP(&media.driver);
    media.driver.rtp_table["call-1"] = rtp;
    media.driver.rtp_table["call-3"] = nullptr;
    rtp->set_streaming_mode("none");
    rtp->create_rtp_session();
    rtp->set_call(call.get());
    rtp->audio_start();

    media.driver.release_media();
    EXPECT_TRUE(media.driver.rtp_table.empty());
    EXPECT_TRUE(media.driver.sdp_table.empty());
    EXPECT_TRUE(media.host.has_log("Audio stream stopped", "info"));
    EXPECT_TRUE(media.host.has_log("Audio stopped", "info"));
}
