// Telephone-events from the far end that the host should not believe: unknown events, a
// duration that wraps, a flood. Each gives the host the events the library reports, one each;
// the stream never stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/unit/dtmf/host_events.h"
#include "tests/unit/dtmf/stream_fixture.h"

using namespace std::chrono_literals;

namespace {

void count_report(RtpSession *, void *, void *counter, void *) {
    ++*static_cast<std::atomic<int> *>(counter);
}

}  // namespace

TEST(ReceivedTelephoneEvents, UnknownEventsReachTheHostWithoutCode) {
    MediaDriver media(rtp_config({pcmu_stream.item}));
    DtmfStream stream(media, pcmu_stream);
    ASSERT_TRUE(stream.wait_audio());
    EventSender sender(stream.far, stream.local_port());
    const int events[] = {16, 17, 100, 255, 3};
    for (const int number : events) {
        sender.event(number, {160, 320}, 480);
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(wait_until([&] { return dtmf_events(media.host).size() >= 5; }, 5s));
    const std::vector<vorn_map> got = dtmf_events(media.host);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i], (vorn_map{{"event", "call-dtmf"}, {"call-id", "call-1"}})) << events[i];
    }
    EXPECT_EQ(got[4].at("code"), "3");
}

TEST(ReceivedTelephoneEvents, ADurationThatWrapsIsStillOneDigit) {
    MediaDriver media(rtp_config({pcmu_stream.item}));
    DtmfStream stream(media, pcmu_stream);
    ASSERT_TRUE(stream.wait_audio());
    EventSender sender(stream.far, stream.local_port());
    // Past 65535 the 16-bit field starts again from the bottom, under the same timestamp.
    sender.event(8, {20000, 40000, 60000, 14464, 34464}, 54464);
    std::this_thread::sleep_for(60ms);
    sender.event(9, {160}, 320);  // the next digit shows the first was reported, if ever
    ASSERT_TRUE(wait_until([&] { return dtmf_events(media.host).size() >= 2; }, 5s));
    std::this_thread::sleep_for(100ms);
    const std::vector<vorn_map> got = dtmf_events(media.host);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("code"), "8");
    EXPECT_EQ(got[1].at("code"), "9");
}

TEST(ReceivedTelephoneEvents, AFloodRaisesOneHostEventPerEventTheLibraryReports) {
    MediaDriver media(rtp_config({pcmu_stream.item}));
    DtmfStream stream(media, pcmu_stream);
    ASSERT_TRUE(stream.wait_audio());
    std::atomic<int> reports = 0;
    {
        std::lock_guard<std::mutex> session_guard(stream.rtp.session_lock);
        rtp_session_signal_connect(stream.rtp.session.get(), "telephone-event", count_report,
                                   &reports);
    }
    EventSender sender(stream.far, stream.local_port());
    // A thousand events in one second, one a millisecond.
    constexpr int flood = 1000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(i));
        sender.event(i % 10, {}, 8);
    }
    const size_t audio = of_type(stream.far.packets(), pcmu_stream.payload_type).size();
    ASSERT_TRUE(stream.wait_audio(audio + 10)) << "the stream runs on";
    std::this_thread::sleep_for(200ms);  // what was received is reported by now
    {
        std::lock_guard<std::mutex> session_guard(stream.rtp.session_lock);
        rtp_session_signal_disconnect_by_callback(stream.rtp.session.get(), "telephone-event",
                                                  count_report);
    }
    const std::vector<vorn_map> got = dtmf_events(media.host);
    EXPECT_EQ(static_cast<int>(got.size()), reports.load());
    EXPECT_LE(got.size(), static_cast<size_t>(flood));
    EXPECT_GT(got.size(), 0u);
    for (const vorn_map &event : got) {
        const std::string code = event.at("code");
        ASSERT_EQ(code.size(), 1u);
        EXPECT_TRUE(code[0] >= '0' && code[0] <= '9') << code;
    }
}
