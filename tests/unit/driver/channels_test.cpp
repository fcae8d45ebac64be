// The channel list: one entry per agent with a host, shaped by its link mode.
#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/unit/driver/driver_config.h"

TEST(ChannelsList, EmptyTableEmptiesTheList) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver_SIP driver;
    std::vector<std::string> list{"stale"};
    driver.get_channels_list(&list);
    EXPECT_TRUE(list.empty());
}

TEST(ChannelsList, FollowsTheLinkModeOfEachAgentInNameOrder) {
    vorn::CapturingHost host("<config><sip><ip>192.0.2.10</ip></sip></config>");
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.reload_config(), 0);
    const struct {
        const char *name;
        const char *link_mode;
        const char *ip;
    } agents[] = {
        {"carol", "friend", "203.0.113.5"},  // host alone, whatever the user
        {"alice", "user", "10.0.0.9"},       // user at the driver's own address
        {"bob", "", "198.51.100.2"},         // user at its own host
        {"dave", "user", ""},                // no host: no channel
        {"erin", "friend", ""},
    };
    for (const auto &a : agents) {
        sip_aor_entry_t &agent = driver.aor_table[a.name];
        agent.username = a.name;
        agent.link_mode = a.link_mode;
        agent.ip = a.ip;
    }
    std::vector<std::string> list;
    driver.get_channels_list(&list);
    EXPECT_EQ(list,
              (std::vector<std::string>{"alice@192.0.2.10", "bob@198.51.100.2", "203.0.113.5"}));
}
