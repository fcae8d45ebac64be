// Digits from one stream of the driver to another, as two calls would carry them: each sender,
// with narrowband events beside PCMU and Speex and with events at 48 kHz beside Opus, raises
// every digit of the table at the far side, in order.
#include <gtest/gtest.h>

#include "tests/unit/dtmf/host_events.h"
#include "tests/unit/media/media_fixture.h"

using namespace std::chrono_literals;

namespace {

bool codec_picked(VORN_Driver_SIP_RTP *rtp) {
    std::lock_guard<std::mutex> session_guard(rtp->session_lock);
    return rtp->send_codec != nullptr;
}

}  // namespace

TEST(DtmfRoundTrip, EachSenderReachesTheOtherStream) {
    const struct {
        const char *what;
        std::vector<PayloadItem> payloads;  // A offers them in this order, B takes the first
        const char *answered_events;        // what B's answer says of telephone-events
        bool strict;
    } cases[] = {
        {"PCMU, library", {{"pcmu", "8000"}}, "a=rtpmap:101 telephone-event/8000", false},
        {"PCMU, strict", {{"pcmu", "8000"}}, "a=rtpmap:101 telephone-event/8000", true},
        {"Opus, library",
         {{"opus", "48000"}, {"pcmu", "8000"}},
         "a=rtpmap:102 telephone-event/48000",
         false},
        {"Opus, strict",
         {{"opus", "48000"}, {"pcmu", "8000"}},
         "a=rtpmap:102 telephone-event/48000",
         true},
        {"Speex, strict", {{"speex", "16000"}}, "a=rtpmap:101 telephone-event/8000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MediaDriver media(rtp_config(c.payloads));
        ASSERT_EQ(media.load_result, 0);
        MediaPair pair(media);
        EXPECT_NE(pair.answer.find(c.answered_events), std::string::npos) << pair.answer;
        pair.start();
        ASSERT_TRUE(wait_until([&] { return codec_picked(pair.a); }, 5s));
        const std::string digits = "0123456789*#ABCD";
        for (size_t i = 0; i < digits.size(); ++i) {
            {
                VORN_GlobalLock lock;
                if (c.strict) {
                    pair.a->send_dtmf_strict(digits[i], 300);
                } else {
                    pair.a->send_dtmf(digits[i], 300);
                }
            }
            // The next digit once this one arrived: the library's sender leaves the stream's
            // timestamp where it was, and two events under one timestamp are one event.
            ASSERT_TRUE(wait_until([&] { return dtmf_events(media.host).size() > i; }, 5s))
                << digits[i];
        }
        const std::vector<vorn_map> events = dtmf_events(media.host);
        ASSERT_EQ(events.size(), digits.size());
        for (size_t i = 0; i < digits.size(); ++i) {
            EXPECT_EQ(events[i], (vorn_map{{"event", "call-dtmf"},
                                           {"call-id", "call-b"},
                                           {"code", std::string(1, digits[i])}}));
        }
    }
}
