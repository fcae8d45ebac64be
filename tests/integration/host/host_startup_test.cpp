// vorn-host's start: bad input refused with a clear message, a failed driver start, the
// built-in default configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/xml_config.h"
#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"

namespace {

using namespace std::chrono_literals;
using namespace sip_test;

// One faulty start: the files and arguments it gets, and what the host must say and return.
struct BadInput {
    const char *name;
    std::string driver;                  // the module behind sip.so; empty for none
    std::vector<std::string> arguments;  // "@" stands for the base folder
    std::vector<std::string> expected;   // in the output; "@" as above
    int status;
};

std::string with_base(std::string text, const std::string &base) {
    // The search restarts from the beginning after each replacement, so the base path itself must
    // not contain "@" or the loop would never end. For example, "@/none.xml" becomes the base path
    // followed by /none.xml.
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, base);
    }
    return text;
}

class HostBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(HostBadInput, SaysWhatAndWhyAndWritesNothing) {
    const BadInput &c = GetParam();
    BaseFolder base(c.driver);
    // All the faulty files are written for every case, whether it uses them or not. This one is
    // broken because its sip element is never closed.
    base.write("broken.xml", "<config><sip></config>");
    // The DriverNotAModule case links to this file, so a driver file is found but cannot be
    // loaded.
    base.write("not-a-module.so", "text");
    base.write("bad-host.xml",
               "<config><host><incoming><action>ring</action></incoming></host></config>");
    std::vector<std::string> arguments;
    for (const std::string &argument : c.arguments) {
        arguments.push_back(with_base(argument, base.path));
    }
    // Waits for the host to end. One that wrongly kept running would be killed and give -1, which
    // matches no case.
    const HostRun run = run_host(base, arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    // The expected texts are fragments, so wording that comes from the system or the XML parser
    // may follow them.
    for (const std::string &expected : c.expected) {
        EXPECT_NE(run.output.find(with_base(expected, base.path)), std::string::npos)
            << "expected '" << with_base(expected, base.path) << "' in:\n"
            << run.output;
    }
    // Console lines are JSON objects and so begin with a brace, while none of the expected
    // messages contains one. A single brace therefore shows that the console had already started.
    EXPECT_EQ(run.output.find('{'), std::string::npos) << "no console output expected";
    // The host keeps its generated configuration and passwords in var, so a refused start must not
    // have created it.
    EXPECT_FALSE(std::filesystem::exists(base.file("var")));
}

// Status 1 is for a base, configuration or driver that cannot be used, and 2 for a mistake in the
// command line itself. A new case needs a name of its own.
const BadInput bad_inputs[] = {
    {"UnknownBase",
     STUB_DRIVER,
     {"--base", "@/missing"},
     {"error: Base folder '@/missing': No such file or directory"},
     1},
    {"BaseIsAFile",
     STUB_DRIVER,
     {"--base", "@/broken.xml"},
     {"error: Base folder '@/broken.xml': not a directory"},
     1},
    {"MissingConfig",
     STUB_DRIVER,
     {"--base", "@", "--config", "@/none.xml"},
     {"error: Cannot read configuration '@/none.xml': No such file or directory"},
     1},
    {"UnparsableConfig",
     STUB_DRIVER,
     {"--base", "@", "--config", "@/broken.xml"},
     {"error: Cannot read configuration '@/broken.xml': line 1: "},
     1},
    {"ConfigIsAFolder",
     STUB_DRIVER,
     {"--base", "@", "--config", "@/libexec"},
     {"error: Cannot read configuration '@/libexec': is a directory"},
     1},
    {"NoDriverFile",
     "",
     {"--base", "@"},
     {"error: Cannot load driver '@/libexec/drivers/sip.so': ", "No such file or directory"},
     1},
    {"DriverNotAModule",
     "../../not-a-module.so",
     {"--base", "@"},
     {"error: Cannot load driver '@/libexec/drivers/sip.so': "},
     1},
    {"DriverWithoutEntryPoints",
     NO_ENTRY_DRIVER,
     {"--base", "@"},
     {"error: Driver '@/libexec/drivers/sip.so' lacks the entry point 'driver_create'"},
     1},
    {"UnknownHostAction",
     STUB_DRIVER,
     {"--base", "@", "--config", "@/bad-host.xml"},
     {"error: Configuration '@/bad-host.xml': host.incoming.action: 'ring' is none of none, "
      "echo, tone, play, record, bridge, reject"},
     1},
    {"UnknownOption",
     STUB_DRIVER,
     {"--base", "@", "--verbose"},
     {"error: Unknown option '--verbose'", "usage:"},
     2},
    {"OptionWithoutValue", STUB_DRIVER, {"--base"}, {"error: Missing value for '--base'"}, 2},
    {"UnknownLogLevel",
     STUB_DRIVER,
     {"--base", "@", "--log-level", "loud"},
     {"error: Unknown log level 'loud'"},
     2},
};

INSTANTIATE_TEST_SUITE_P(Host, HostBadInput, testing::ValuesIn(bad_inputs),
                         [](const testing::TestParamInfo<BadInput> &info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores and must be unique.
                             return std::string(info.param.name);
                         });

TEST(HostStart, FailedDriverStartExitsNonZeroAfterDestroyingIt) {
    BaseFolder base(STUB_DRIVER);
    // Makes the stub's init return -1. Its driver_create still hands back the object with that
    // result stored in it, so the host has a driver to destroy.
    base.write("fail.xml", "<config><stub><fail-init>true</fail-init></stub></config>");
    const HostRun run = run_host(base, {"--base", base.path, "--config", base.file("fail.xml")});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("error: The driver failed to start (init returned -1)"),
              std::string::npos)
        << run.output;
    // A failed start must not skip the clean-up, so the destructor's line is expected as well.
    EXPECT_NE(run.output.find("info: Stub driver destroyed"), std::string::npos) << run.output;
}

mode_t mode_of(const std::string &path) {
    // Zeroed first, so a file that cannot be examined gives mode 0 and fails the comparison.
    struct stat info {};
    stat(path.c_str(), &info);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
    // becomes 0600.
    return info.st_mode & 07777;
}

// The password file holds one "name password" pair a line.
std::vector<std::string> passwords_in(const std::string &text) {
    std::istringstream lines(text);
    std::vector<std::string> passwords;
    std::string name, password;
    // Reads two words at a time and stops at the first incomplete pair; the passwords keep the
    // order of the file.
    while (lines >> name >> password) {
        passwords.push_back(password);
    }
    return passwords;
}

TEST(HostStart, DefaultConfigurationKeepsRandomPasswordsPrivate) {
    BaseFolder base(STUB_DRIVER);
    const std::string passwords = base.file("var/demo-passwords");
    const std::string config = base.file("var/default-config.xml");
    std::string first_passwords;
    for (int start = 0; start < 2; ++start) {
        HostProcess host({"--base", base.path, "--log-level", "debug"});
        ASSERT_TRUE(host.wait_log("info: Stub driver ready", 10s));
        EXPECT_TRUE(host.wait_log("debug: Stub agents: 1001 1002", 0ms));
        host.command("quit");
        ASSERT_EQ(host.wait_exit(10s), 0);

        EXPECT_EQ(mode_of(passwords), 0600u);
        EXPECT_EQ(mode_of(config), 0600u);
        const std::string stored = read_file(passwords);
        if (start == 0) {
            first_passwords = stored;
        } else {
            EXPECT_EQ(stored, first_passwords) << "passwords are drawn on the first start only";
        }
        size_t path_lines = 0;
        for (const std::string &line : host.log_lines()) {
            path_lines += line == "info: Demo agent passwords are in '" + passwords + "'";
            for (const std::string &password : passwords_in(stored)) {
                EXPECT_EQ(line.find(password), std::string::npos) << "a password was logged";
            }
        }
        EXPECT_EQ(path_lines, 1u);
    }

    XMLConfig reader;
    ASSERT_EQ(reader.load(config), 0);
    EXPECT_EQ(reader.get_value("sip.port"), "5060");
    EXPECT_EQ(reader.get_value("sip.ip"), "");
    EXPECT_EQ(reader.get_value("sip.dont-use-101"), "true");
    EXPECT_EQ(reader.get_value("registry.file"), base.file("var/registry.xml"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reader.get_valuef("agents.item[%d].auth-mode", i), "register");
        EXPECT_EQ(reader.get_valuef("agents.item[%d].link-mode", i), "user");
        const std::string password = reader.get_valuef("agents.item[%d].password", i);
        EXPECT_GE(password.size(), 16u);
        EXPECT_EQ(password, passwords_in(first_passwords).at(i));
    }
    EXPECT_NE(reader.get_valuef("agents.item[0].password"),
              reader.get_valuef("agents.item[1].password"));
    EXPECT_EQ(reader.get_value("agents.item[2].enabled"), "");
    EXPECT_EQ(reader.get_value("host.incoming.action"), "dial-plan");
    EXPECT_EQ(reader.get_value("host.services.item[2].folder"), base.file("var/recordings"));
    EXPECT_EQ(mode_of(base.file("var/recordings")), 0700u);
    const char *payloads[] = {"PCMU", "8000", "PCMA", "8000", "SPEEX", "16000"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader.get_valuef("sip.rtp.payloads.item[%d].name", i), payloads[2 * i]);
        EXPECT_EQ(reader.get_valuef("sip.rtp.payloads.item[%d].rate", i), payloads[2 * i + 1]);
        EXPECT_EQ(reader.get_valuef("sip.rtp.payloads.item[%d].enabled", i), "true");
    }
}

TEST(HostStart, LogLevelDropsLowerLevels) {
    BaseFolder base(STUB_DRIVER);
    base.write("empty.xml", "<config/>");
    HostProcess host(
        {"--base", base.path, "--config", base.file("empty.xml"), "--log-level", "warn"});
    host.command("name");
    // An answer shows that the console is up, so the host has had its chance to log the start-up
    // lines that must be missing below.
    ASSERT_TRUE(host.wait_output([](const std::string &) { return true; }, 10s).has_value());
    host.command("quit");
    ASSERT_EQ(host.wait_exit(10s), 0);
    for (const std::string &line : host.log_lines()) {
        // Only the start of the line is tested, so a warning that has "info: " further in would
        // still be allowed.
        EXPECT_EQ(line.rfind("info: ", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("debug: ", 0), std::string::npos) << line;
    }
}

}  // namespace
