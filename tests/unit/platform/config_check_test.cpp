// "vorn-host --check-config": the report of what a configuration would load, the keys nobody
// reads, and the verdict.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/vorn_host/config_check.h"
#include "tests/fixtures/temp_folder.h"

namespace {

// A base with the PCMU plug-in only (an empty file stands for it).
class ConfigCheck : public testing::Test {
  protected:
    ConfigCheck() {
        std::filesystem::create_directories(scratch.file("libexec/codecs"));
        scratch.write("libexec/codecs/pcmu.so", "");
    }

    // The status; the report in `report`.
    int check(const std::string &path, std::string *report) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        const int status = vorn::check_config(path, scratch.path, out);
        std::fclose(out);
        *report = std::string(text, size);
        std::free(text);
        return status;
    }

    const sip_test::TempFolder scratch{"vorn-check-config"};
};

TEST_F(ConfigCheck, ReportsWhatItWouldLoadWithoutItsPasswords) {
    const std::string path = scratch.write(
        "sip.xml",
        "<config><sip><port>5070</port><ip>127.0.0.1</ip><rtp><payloads>"
        "<item><name>PCMU</name><rate>8000</rate><enabled>true</enabled></item>"
        "<item><name>OPUS</name><rate>48000</rate><enabled>false</enabled></item>"
        "</payloads></rtp></sip><agents>"
        "<item><enabled>true</enabled><username>1001</username><password>s3cret-pw</password>"
        "<auth-mode>register</auth-mode><link-mode>user</link-mode></item>"
        "<item><enabled>false</enabled><username>off</username></item>"
        "<item><enabled>true</enabled><username>gw</username><auth-mode>trusted</auth-mode>"
        "<ip>127.0.0.9</ip></item></agents>"
        "<host><incoming><action>dial-plan</action></incoming><services>"
        "<item><number>600</number><action>echo</action></item></services>"
        "<chat><relay>true</relay></chat></host></config>");
    std::string report;
    EXPECT_EQ(check(path, &report), 0) << report;
    EXPECT_EQ(report, "configuration: " + path +
                          "\n"
                          "port: 5070\n"
                          "address: 127.0.0.1\n"
                          "agents:\n"
                          "  1001: auth-mode register, link-mode user, with a password\n"
                          "  gw: auth-mode trusted, link-mode (none), no password, at 127.0.0.9\n"
                          "payloads:\n"
                          "  PCMU/8000\n"
                          "incoming calls: dial-plan\n"
                          "dial plan:\n"
                          "  600: echo\n"
                          "  the name of an agent: bridged to it\n"
                          "  anything else: refused with not-exists\n"
                          "chat relay: on\n"
                          "fine\n");
}

TEST_F(ConfigCheck, NamesEveryUnknownKeyAndEveryFault) {
    const struct {
        const char *what;
        std::string xml;
        std::string lines;  // each must be in the report
        int status;
    } cases[] = {
        {"misspelt keys",
         "<config><sip><prot>5060</prot><rtp><payload/></rtp></sip>\n<agents><item>"
         "<enabled>true</enabled><username>a</username><pasword>x</pasword></item></agents>"
         "<hosts/></config>",
         "unknown key: sip.prot (line 1)\nunknown key: sip.rtp.payload (line 1)\n"
         "unknown key: agents.item.pasword (line 2)\nunknown key: hosts (line 2)\nnot fine\n",
         1},
        {"a payload without its plug-in",
         "<config><sip><rtp><payloads><item><name>GSM</name><rate>8000</rate><enabled>true"
         "</enabled></item></payloads></rtp></sip></config>",
         "  GSM/8000 (no plug-in at " + scratch.file("libexec/codecs/gsm.so") + ")\n", 1},
        {"a wrong host section",
         "<config><host><incoming><action>echo!</action></incoming></host></config>",
         "error: host.incoming.action: 'echo!' is none of", 1},
        {"no agents at all", "<config/>", "agents:\n  (none)\n", 0},
        {"not XML", "<config>", "error: Cannot read configuration", 1},
    };
    for (const auto &c : cases) {
        std::string report;
        EXPECT_EQ(check(scratch.write("case.xml", c.xml), &report), c.status) << c.what;
        EXPECT_NE(report.find(c.lines), std::string::npos) << c.what << ":\n" << report;
    }
}

TEST_F(ConfigCheck, TheAnnotatedExampleHoldsOnlyKnownKeys) {
    std::string report;
    check(std::string(VORN_SOURCE_DIR) + "/examples/sip.xml", &report);
    EXPECT_EQ(report.find("unknown key"), std::string::npos) << report;
    EXPECT_NE(report.find("  1002: auth-mode register, link-mode user, no password\n"),
              std::string::npos)
        << report;
}

}  // namespace
