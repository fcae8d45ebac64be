// The RTP library's log: on the host's log at the matching levels, never on standard output
// (vorn-host's protocol), whichever drivers have come and gone.
#include <gtest/gtest.h>

#include <ortp/ortp.h>

#include "tests/fixtures/ports.h"
#include "tests/unit/media/media_fixture.h"

namespace {

std::string driver_config() {
    return "<config><sip><ip>127.0.0.1</ip><port>" + std::to_string(sip_test::free_udp_port()) +
           "</port></sip></config>";
}

// Log lines of `level` that come from the library and mention `port`.
size_t library_lines(vorn::CapturingHost &host, const std::string &level, int port) {
    size_t count = 0;
    for (const vorn::LogLine &line : host.logs()) {
        if (line.level == level && line.text.starts_with("ortp: ") &&
            line.text.find(std::to_string(port)) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// A session of the library's own, bound to a port it picks: one message line. Returns the port.
int bind_bare_session() {
    RtpSession *session = rtp_session_new(RTP_SESSION_RECVONLY);
    rtp_session_set_local_addr(session, "127.0.0.1", -1, -1);
    const int port = rtp_session_get_local_port(session);
    rtp_session_destroy(session);
    return port;
}

}  // namespace

TEST(RtpLibraryLog, GoesToTheHostLogAtItsLevelsAndNeverToStandardOutput) {
    vorn::CapturingHost host(driver_config());
    testing::internal::CaptureStdout();
    {
        VORN_Driver_SIP driver;
        ASSERT_EQ(driver.init(), 0);
        VORN_Driver_SIP_RTP first(&driver);
        first.set_streaming_mode("sendrecv");
        const int port = sdp_port(first.build_initial_sdp());
        ASSERT_GT(port, 0);
        EXPECT_EQ(library_lines(host, "info", port), 1u);  // "RtpSession bound to ..."

        // The second session draws the first one's port, then another.
        VORN_Driver_SIP_RTP second(&driver);
        second.port_draw = [draws = 0, port]() mutable {
            return static_cast<uint32_t>((port - 24000) / 2 + (draws++ == 0 ? 0 : 1));
        };
        second.create_rtp_session();
        EXPECT_EQ(second.bind_local_port(), port + 2);
        EXPECT_GE(library_lines(host, "error", port), 1u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The handler stays installed for the process while drivers end: a line comes out once, through
// a driver still alive, and no line reaches one that has ended.
TEST(RtpLibraryLog, IsWrittenOnceByADriverStillAlive) {
    vorn::CapturingHost host(driver_config());
    testing::internal::CaptureStdout();
    {
        VORN_Driver_SIP ended;
        ASSERT_EQ(ended.init(), 0);
    }
    const int unheard = bind_bare_session();
    EXPECT_EQ(library_lines(host, "info", unheard), 0u);

    auto first = std::make_unique<VORN_Driver_SIP>();
    ASSERT_EQ(first->init(), 0);
    host.set_config_text(driver_config());
    VORN_Driver_SIP second;
    ASSERT_EQ(second.init(), 0);
    const int both_alive = bind_bare_session();
    EXPECT_EQ(library_lines(host, "info", both_alive), 1u);

    first.reset();
    const int one_alive = bind_bare_session();
    EXPECT_EQ(library_lines(host, "info", one_alive), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
