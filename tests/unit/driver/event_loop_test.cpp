// The event loop: names of event types, and the trace line of each event it takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "platform/capturing_host.h"
#include "tests/unit/driver/driver_config.h"

TEST(EventLoop, NamesEventTypesAsTheStackSpellsThem) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver_SIP driver;
    const struct {
        int type;
        const char *name;
    } cases[] = {
        {0, "EXOSIP_REGISTRATION_NEW"},
        {5, "EXOSIP_CALL_INVITE"},
        {25, "EXOSIP_CALL_CLOSED"},
        {27, "EXOSIP_MESSAGE_NEW"},
        {45, "EXOSIP_IN_SUBSCRIPTION_NEW"},
        {46, "EXOSIP_IN_SUBSCRIPTION_RELEASED"},
        {53, "EXOSIP_NOTIFICATION_GLOBALFAILURE"},
        {54, "EXOSIP_EVENT_COUNT"},
        {55, "Unknown event"},
        {-1, "Unknown event"},
    };
    for (const auto &c : cases) {
        sipua::Event event;
        event.type = c.type;
        EXPECT_EQ(driver.event2string(&event), c.name) << c.type;
    }
}

TEST(EventLoop, TracesEachEventWithItsZeroPaddedTransaction) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.init(), 0);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(driver.sip->listening_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string options =
        "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKloop1\r\n"
        "From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
        "Call-ID: loopcall@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
        "Content-Length: 0\r\n\r\n";
    sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);

    EXPECT_TRUE(wait_log_matching(host, "\\[tid:0[0-9]{2}, evt:EXOSIP_MESSAGE_NEW\\] - .+",
                                  std::chrono::seconds(5)));
    bool at_trace_level = false;
    for (const vorn::LogLine &line : host.logs()) {
        if (line.text.rfind("[tid:", 0) == 0) {
            at_trace_level = line.level == "trace";
        }
    }
    EXPECT_TRUE(at_trace_level);
}
