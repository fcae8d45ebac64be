// The event loop: names of event types, and the trace line of each event it takes.
#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/unit/driver/driver_config.h"

// The rows pin both edges of the range: 54 still has a name, while 55 and -1, one step outside on
// either side, give "Unknown event".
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

    send_options(driver.sip->listening_port(), "loopcall");

    // A literal 0 followed by two digits asks for an id padded to three places, such as 007, and
    // so for a transaction number below 100.
    EXPECT_TRUE(wait_log_matching(host, "\\[tid:0[0-9]{2}, evt:EXOSIP_MESSAGE_NEW\\] - .+",
                                  std::chrono::seconds(5)));
    // Each line that begins with "[tid:" sets the flag anew, so the last one decides; with no such
    // line it stays false and the test fails.
    bool at_trace_level = false;
    for (const vorn::LogLine &line : host.logs()) {
        if (line.text.rfind("[tid:", 0) == 0) {
            at_trace_level = line.level == "trace";
        }
    }
    EXPECT_TRUE(at_trace_level);
}
