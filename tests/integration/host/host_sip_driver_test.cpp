// vorn-host with the real SIP driver of this build, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"

namespace {

using namespace std::chrono_literals;
using namespace sip_test;

TEST(HostWithSipDriver, StartsAndAnswersTheGenericCommands) {
    BaseFolder scratch("");
    scratch.write("sip.xml", "<config><sip><ip>127.0.0.1</ip><port>" +
                                 std::to_string(free_udp_port()) + "</port></sip><registry><file>" +
                                 scratch.file("registry.xml") + "</file></registry></config>");
    HostProcess host({"--config", scratch.file("sip.xml")});  // the build tree's own base
    ASSERT_TRUE(host.wait_log("info: Driver created", 10s));
    ASSERT_TRUE(host.wait_log("info: Initializing driver", 10s));

    EXPECT_EQ(host.answer("execute"), R"({"op":"execute","returned":true,"result":{}})");
    EXPECT_EQ(host.answer("execute _command=SHOW_REGISTRY"),
              R"({"op":"execute","returned":false,"result":{}})");
    EXPECT_EQ(host.answer("name"), R"({"op":"name","result":"sip"})");
    host.command("quit");
    EXPECT_EQ(host.wait_exit(20s), 0);
}

}  // namespace
