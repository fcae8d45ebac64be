// Registration with digest against vorn-host, sipp as the phone of agent alice at 127.0.0.2:
// the challenge and the binding, a wrong password, the dump across a restart, the expiry.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;
using sip_test::run_program;

const char phone_ip[] = "127.0.0.2";

// Each test gets its own folder, ports and config. Both starts within one test use the same
// config, which is how the second host finds the dump the first one wrote.
class Registration : public ::testing::Test {
  protected:
    Registration() {
        // Members are initialised before the constructor's body runs, so the paths and the port
        // declared further down already have their values here.
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                              << "</port><realm>vorn</realm></sip><registry><file>" << dump
                              << "</file></registry><agents><item><enabled>true</enabled>"
                              << "<username>alice</username><password>secret</password>"
                              << "</item></agents></config>\n";
    }
    void start_host() {
        // Needed on a restart: the assignment alone would construct the new host before destroying
        // the old one, and both use the same port and the same dump.
        host.reset();
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    }

    // sipp as alice's phone, one registration; its exit status.
    int phone(const std::string &scenario, const std::string &password, const std::string &expires,
              const std::string &log_name) {
        // The user and password after -au and -ap go into sipp's digest answer, and -set passes
        // the expiry in seconds to the scenario as a variable. With -timeout_error a run cut off
        // after 30 s counts as failed.
        const std::vector<std::string> command = {
            "sipp",
            "-sf",
            std::string(VORN_SOURCE_DIR) + "/tests/integration/registrar/" + scenario,
            "-i",
            phone_ip,
            "-p",
            std::to_string(phone_port),
            "-s",
            "alice",
            "-au",
            "alice",
            "-ap",
            password,
            "-set",
            "expires",
            expires,
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "30s",
            "-timeout_error",
            "-recv_timeout",
            "10000",
            "127.0.0.1:" + std::to_string(driver_port)};
        // The limit of 40 s lies above sipp's own 30 s, so sipp can report its timeout itself.
        return run_program(command, 40s, folder.file(log_name));
    }

    // Must stay ahead of config and dump, whose initialisers call it.
    const sip_test::TempFolder folder{"vorn-registration"};
    const std::string config = folder.file("host.xml");
    const std::string dump = folder.file("registry.xml");
    int driver_port = free_udp_port();
    int phone_port = free_udp_port();
    std::unique_ptr<HostProcess> host;
};

TEST_F(Registration, ChallengedThenBoundAndKeptAcrossARestart) {
    start_host();
    ASSERT_EQ(phone("register_digest_uac.xml", "secret", "3600", "registrar_bound.sipp.log"), 0)
        << read_file(folder.file("registrar_bound.sipp.log"));
    EXPECT_TRUE(host->wait_log("info: Registered binding 'alice' in aor 'alice' [exp: 3600]", 5s));
    // The dump is written after the answer, so the phone may be done before it is.
    sip_test::wait_until([&] { return read_file(dump).find("<contact>") != std::string::npos; },
                         5s);
    // The wait above doesn't fail the test when it times out. The checks below do, and they print
    // the dump as it was then.
    const std::string written = read_file(dump);
    EXPECT_NE(written.find("\t\t\t\t<username>alice</username>\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\t\t\t\t<ip>127.0.0.2</ip>\n"), std::string::npos) << written;
    // The port is picked anew for each run, so finding it here shows that the binding holds the
    // phone's real port and not a default.
    EXPECT_NE(written.find("<port>" + std::to_string(phone_port) + "</port>"), std::string::npos);

    // The phone doesn't register again, so the dump is the only source the new host has for the
    // binding, which is valid for 3600 s.
    start_host();
    EXPECT_TRUE(
        host->wait_log("info: Restoring binding from registry dump 'alice' in aor 'alice'", 10s));
    host->command("execute _command=show_registry aor=alice");
    const auto answer = host->wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"execute\"", 0) == 0; }, 10s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"contact-0\":\"alice\""), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\"registered\":\"true\""), std::string::npos) << *answer;
}

TEST_F(Registration, AWrongPasswordIsDenied) {
    start_host();
    // Status 0 means that the scenario ran as written, so here the refusal is the expected end of
    // the run.
    ASSERT_EQ(phone("register_denied_uac.xml", "guess", "60", "registrar_denied.sipp.log"), 0)
        << read_file(folder.file("registrar_denied.sipp.log"));
    EXPECT_TRUE(host->wait_log("warn: Access denied for AOR 'alice'", 5s));
    // The only registration was refused, so nothing may have been written to the dump.
    EXPECT_EQ(read_file(dump), "");
}

TEST_F(Registration, AnExpiredBindingIsDroppedAndTheDumpRewritten) {
    start_host();
    // A binding of one second runs out during the test, well within the 10 s allowed for the log
    // line below.
    ASSERT_EQ(phone("register_digest_uac.xml", "secret", "1", "registrar_expiry.sipp.log"), 0)
        << read_file(folder.file("registrar_expiry.sipp.log"));
    EXPECT_TRUE(host->wait_log("info: Unregistered binding 'alice' in aor 'alice'", 10s));
    // The log line may come before the rewritten dump is on disk, so the file is polled until the
    // contact is gone.
    sip_test::wait_until([&] { return read_file(dump).find("<contact>") == std::string::npos; },
                         5s);
    EXPECT_EQ(read_file(dump).find("<contact>"), std::string::npos) << read_file(dump);
}

}  // namespace
