// Registration with digest against vorn-host, baresip as a real phone of agent alice at
// 127.0.0.2: one account with the right password is bound, one with a wrong password is not.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;

const char phone_ip[] = "127.0.0.2";
const std::string logged_binding = "info: Registered binding '";

// The name of the binding in the first "Registered binding" line, empty when there is none.
std::string registered_binding(const std::vector<std::string> &log) {
    for (const std::string &line : log) {
        const size_t start = line.find(logged_binding);
        if (start != std::string::npos) {
            const size_t name = start + logged_binding.size();
            return line.substr(name, line.find('\'', name) - name);
        }
    }
    return "";
}

class BaresipRegistration : public ::testing::Test {
  protected:
    BaresipRegistration() {
        std::filesystem::create_directories(folder + "/phone");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                              << "</port><realm>vorn</realm></sip><registry><file>" << dump
                              << "</file></registry><agents><item><enabled>true</enabled>"
                              << "<username>alice</username><password>secret</password>"
                              << "<auth-mode>register</auth-mode><link-mode>user</link-mode>"
                              << "</item></agents></config>\n";
        // Only the account module: a phone that registers needs no audio or console.
        std::ofstream(folder + "/phone/config")
            << "sip_listen\t" << phone_ip << ":" << phone_port << "\n"
            << "module_path\t/usr/lib/baresip/modules\n"
            << "module_tmp\taccount.so\n";
        const std::string aor = "<sip:alice@127.0.0.1:" + std::to_string(driver_port) + ">";
        std::ofstream(folder + "/phone/accounts") << aor << ";auth_pass=secret;regint=60\n"
                                                  << aor << ";auth_pass=guess;regint=60\n";
    }
    ~BaresipRegistration() override {
        phone.reset();
        host.reset();
    }

    const sip_test::TempFolder scratch{"vorn-baresip"};
    const std::string folder = scratch.path;
    const std::string config = folder + "/host.xml";
    const std::string dump = folder + "/registry.xml";
    const std::string phone_log = folder + "/baresip.log";
    int driver_port = free_udp_port();
    int phone_port = free_udp_port(phone_ip);
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ChildProcess> phone;
};

TEST_F(BaresipRegistration, TheRightPasswordIsBoundAndTheWrongOneDenied) {
    ASSERT_NE(driver_port, 0);
    ASSERT_NE(phone_port, 0);
    host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
    ASSERT_TRUE(host->wait_log(
        "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    // No terminal: standard input is /dev/null. -t ends it should the test die before its kill.
    phone = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/baresip", "-f", folder + "/phone", "-t", "60"},
        phone_log);
    ASSERT_TRUE(phone->started());

    ASSERT_TRUE(host->wait_log("' in aor 'alice' [exp: 60]", 5s)) << read_file(phone_log);
    EXPECT_TRUE(host->wait_log("warn: Access denied for AOR 'alice'", 5s)) << read_file(phone_log);
    const std::string binding = registered_binding(host->log_lines());
    ASSERT_NE(binding, "");

    host->command("execute _command=show_registry aor=alice");
    const auto answer = host->wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"execute\"", 0) == 0; }, 5s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"registered\":\"true\""), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\"contact-0\":\"" + binding + "\""), std::string::npos) << *answer;
    EXPECT_EQ(answer->find("\"contact-1\""), std::string::npos) << *answer;

    // The binding reaches the phone where it listens; the dump follows within its interval.
    sip_test::wait_until([&] { return read_file(dump).find("<contact>") != std::string::npos; },
                         5s);
    const std::string written = read_file(dump);
    EXPECT_NE(written.find("<ip>127.0.0.2</ip>"), std::string::npos) << written;
    EXPECT_NE(written.find("<port>" + std::to_string(phone_port) + "</port>"), std::string::npos)
        << written;

    // The denied account never got a binding of its own.
    int bound = 0;
    for (const std::string &line : host->log_lines()) {
        bound += line.find(logged_binding) != std::string::npos;
    }
    EXPECT_EQ(bound, 1);
}

}  // namespace
