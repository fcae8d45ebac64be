// The RTP object: its settings, the session it creates and releases, and its local port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "tests/unit/media/media_fixture.h"

namespace {

// A UDP socket holding 127.0.0.1:port; -1 when the port is taken.
int hold_port(int port) {
    // The caller owns the descriptor returned and must close it; the port stays taken until then.
    // A bind that fails for another reason also counts as a port taken.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // No address reuse option is set, so bind fails on a port that another socket holds on
    // loopback. The descriptor is closed on that path too, since free_rtp_port may probe up to two
    // thousand ports in one call.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The draw that gives `port`.
uint32_t draw_of(int port) {
    // Undoes port = 24000 + 2 * draw: 24010 gives 5, and 47998 gives 11999. An odd port would land
    // on the even one below it.
    return static_cast<uint32_t>(port - 24000) / 2;
}

// A random even port of the RTP range that is free, with its odd neighbour, at the time of the
// call; -1 when a thousand draws find none.
int free_rtp_port() {
    std::minstd_rand random(std::random_device{}());
    for (int draw = 0; draw < 1000; ++draw) {
        // The remainder runs from 0 to 11999, so the port runs from 24000 to 47998 and its
        // neighbour goes no higher than 47999.
        const int port = 24000 + 2 * static_cast<int>(random() % 12000);
        // Both ports are held at once and both released before the verdict, so a half-free pair is
        // turned down and the pair returned can be bound by the session under test.
        const int rtp = hold_port(port);
        const int rtcp = hold_port(port + 1);
        if (rtp >= 0) {
            close(rtp);
        }
        if (rtcp >= 0) {
            close(rtcp);
        }
        if (rtp >= 0 && rtcp >= 0) {
            return port;
        }
    }
    return -1;
}

}  // namespace

TEST(RtpObject, StartsWithPacketSize20AndNoPayload) {
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    EXPECT_TRUE(media.host.has_log("Packet size set to 20 msecs", "debug"));
    EXPECT_EQ(rtp.get_packet_size(), 20u);
    EXPECT_EQ(rtp.payload, -1);
    EXPECT_EQ(rtp.get_streaming_mode(), "");
    EXPECT_FALSE(rtp.session);
}

// A missing setting reads as false or 0. The second case shows what the text may look like: TRUE
// in capitals counts as true, 150ms gives 150 and the blank before 60 is skipped.
TEST(RtpObject, ReadsItsTuningOnceAndGivesItToEachSession) {
    struct Case {
        std::string tuning;
        bool adaptive, scheduling;
        int jump_limit, jitter;
    } cases[] = {
        {"", false, false, 0, 0},
        {"<adaptive-jitter-compensation>true</adaptive-jitter-compensation>"
         "<scheduling-mode>TRUE</scheduling-mode>"
         "<time-jump-limit>150ms</time-jump-limit>"
         "<jitter-compensation> 60</jitter-compensation>",
         true, false, 150, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tuning);
        MediaDriver media(rtp_config({}, c.tuning));
        VORN_Driver_SIP_RTP rtp(&media.driver);
        EXPECT_EQ(rtp.get_adaptive_jitter_compensation(), c.adaptive);
        EXPECT_EQ(rtp.get_scheduling_mode(), c.scheduling);
        EXPECT_EQ(rtp.get_time_jump_limit(), c.jump_limit);
        EXPECT_EQ(rtp.get_jitter_compensation(), c.jitter);

        rtp.create_rtp_session();
        RtpSession *session = rtp.session.get();
        ASSERT_NE(session, nullptr);
        // The getters above show what was read; these fields of the library's own struct show that
        // it reached the session.
        EXPECT_EQ(session->rtp.jittctl.params.adaptive, c.adaptive);
        EXPECT_EQ(session->rtp.jittctl.params.nom_size, c.jitter);
        EXPECT_EQ(session->rtp.time_jump, c.jump_limit);
        EXPECT_EQ(session->sched, nullptr);  // not scheduled
        EXPECT_TRUE(session->symmetric_rtp);
        EXPECT_TRUE(session->use_connect);
        // The session points back to the RTP object, so the object must keep its address while the
        // session lives.
        EXPECT_EQ(rtp_session_get_data(session), &rtp);
    }
}

// The mode has to be set before the session is created, which takes it over. Both none and an
// empty mode fall back to sending and receiving.
TEST(RtpObject, CreatesTheSessionForItsStreamingMode) {
    MediaDriver media(rtp_config({}));
    const std::pair<std::string, RtpSessionMode> cases[] = {
        {"sendrecv", RTP_SESSION_SENDRECV}, {"sendonly", RTP_SESSION_SENDONLY},
        {"recvonly", RTP_SESSION_RECVONLY}, {"none", RTP_SESSION_SENDRECV},
        {"", RTP_SESSION_SENDRECV},
    };
    for (const auto &[mode, session_mode] : cases) {
        VORN_Driver_SIP_RTP rtp(&media.driver);
        rtp.set_streaming_mode(mode);
        rtp.create_rtp_session();
        ASSERT_TRUE(rtp.session);
        EXPECT_EQ(rtp.session->mode, session_mode) << mode;
        EXPECT_TRUE(media.host.has_log("Streaming mode set to '" + mode + "'", "debug"));
        EXPECT_TRUE(
            media.host.has_log("New RTP session created with '" + mode + "' streaming", "debug"));
    }
}

TEST(RtpObject, GivesEachSessionAProfileWithTelephoneEventsAndTheKnownPayloads) {
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    rtp.create_rtp_session();
    RtpProfile *profile = rtp.profile.get();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(rtp_session_get_profile(rtp.session.get()), profile);
    // Number 13 tells the session's profile from the library's: PCMA here, CN in av_profile.
    // Number 101 is in this one and not in the library's.
    const struct {
        int number;
        std::string mime;
        int rate;
    } expected[] = {
        {0, "PCMU", 8000},    {8, "PCMA", 8000},     {13, "PCMA", 8000},
        {98, "iLBC", 8000},   {100, "speex", 16000}, {101, "telephone-event", 8000},
        {105, "speex", 8000}, {106, "speex", 16000},
    };
    for (const auto &e : expected) {
        const PayloadType *type = rtp_profile_get_payload(profile, e.number);
        ASSERT_NE(type, nullptr) << e.number;
        EXPECT_EQ(std::string(type->mime_type), e.mime) << e.number;
        EXPECT_EQ(type->clock_rate, e.rate) << e.number;
    }
    // The library's own profile is left as it was.
    EXPECT_EQ(std::string(rtp_profile_get_payload(&av_profile, 13)->mime_type), "CN");
    EXPECT_EQ(rtp_profile_get_payload(&av_profile, 101), nullptr);
}

// The count follows the calls, not the sessions: 1 after a clear with nothing to release, 3 after
// two creations that each clear first, 5 after two more clears, of which the second finds nothing.
TEST(RtpObject, ReleasesItsSessionOnlyOnceAndLogsEachRelease) {
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    rtp.clear_rtp_session();
    EXPECT_EQ(media.host.count_log("RTP session destroyed", "info"), 1u);

    rtp.create_rtp_session();  // releases the nothing it had first
    rtp.create_rtp_session();
    EXPECT_EQ(media.host.count_log("RTP session destroyed", "info"), 3u);
    rtp.clear_rtp_session();
    rtp.clear_rtp_session();
    EXPECT_FALSE(rtp.session);
    EXPECT_FALSE(rtp.profile);
    EXPECT_EQ(media.host.count_log("RTP session destroyed", "info"), 5u);
}

TEST(LocalPort, IsAnEvenPortFrom24000To47998) {
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    EXPECT_EQ(rtp.bind_local_port(), -1);  // no session yet
    for (int i = 0; i < 20; ++i) {
        rtp.create_rtp_session();
        const int port = rtp.bind_local_port();
        EXPECT_EQ(port % 2, 0) << port;
        EXPECT_GE(port, 24000);
        EXPECT_LE(port, 47998);
        EXPECT_EQ(rtp_session_get_local_port(rtp.session.get()), port);
    }
}

TEST(LocalPort, SkipsAPortInUseAndGivesUpAfterABoundedNumberOfDraws) {
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    const int busy_port = free_rtp_port();
    ASSERT_GE(busy_port, 0);
    const int busy = hold_port(busy_port);
    ASSERT_GE(busy, 0);
    // Drawn while busy_port is held, so it cannot be the same port.
    const int free_port = free_rtp_port();
    ASSERT_GE(free_port, 0);

    int draws = 0;
    rtp.port_draw = [&] { return draw_of(++draws == 1 ? busy_port : free_port); };
    rtp.create_rtp_session();
    EXPECT_EQ(rtp.bind_local_port(), free_port);
    EXPECT_EQ(draws, 2);

    draws = 0;
    // Every draw now gives the held port, so the search can end at its limit alone.
    rtp.port_draw = [&] {
        ++draws;
        return draw_of(busy_port);
    };
    rtp.create_rtp_session();
    EXPECT_EQ(rtp.bind_local_port(), -1);
    EXPECT_EQ(draws, VORN_Driver_SIP_RTP::max_port_draws);

    // The logs are emptied so that the error checked below comes from build_initial_sdp. It makes
    // its own session, meets the same held port on every draw and returns an empty text in place
    // of an offer without a port.
    media.host.clear();
    EXPECT_EQ(rtp.build_initial_sdp(), "");
    EXPECT_TRUE(media.host.has_log("Cannot bind the RTP session to a local port", "error"));
    close(busy);
}
