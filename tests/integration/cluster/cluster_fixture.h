// Kamailio with examples/cluster/kamailio.cfg in front of two vorn-host instances configured
// as examples/cluster/instance-N.xml, on loopback: Kamailio at 127.0.0.10, the instances on
// every address (their messages name 127.0.0.1), the phones 1001 and 1002 as sipp at
// 127.0.0.2 and 127.0.0.3. The phones' passwords are drawn here and written with the example's
// add-phone.sh. Kamailio probes the instances every second. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/integration/cluster/echo_probe.h"

// Kamailio in a session of its own, so that its worker processes end with it.
class KamailioProcess {
  public:
    KamailioProcess(const std::vector<std::string> &arguments, const std::string &log);
    ~KamailioProcess();  // SIGTERM to all its processes, a bounded wait, then SIGKILL
    KamailioProcess(const KamailioProcess &) = delete;
    KamailioProcess &operator=(const KamailioProcess &) = delete;

    bool running() { return !process.wait(std::chrono::milliseconds(0)).has_value(); }

  private:
    sip_test::ChildProcess process;
    pid_t group;
};

// A sipp run beside the test, and the name of its log files.
struct SippRun {
    std::unique_ptr<sip_test::ChildProcess> process;
    std::string name;
};

struct Phone {
    std::string user;
    std::string address;
    std::string password;
};

class ClusterTest : public testing::Test {
  protected:
    // Writes the files, then starts the instances and Kamailio (or skips the test without
    // Kamailio).
    void SetUp() override;
    void TearDown() override;

    // Instances are counted from 0.
    void start_instance(int index);
    // SIGKILL: the instance is gone at once, its calls with it.
    void kill_instance(int index);
    sip_test::HostProcess &instance(int index) { return *instances[index]; }
    int instance_port(int index) const { return instance_ports[index]; }

    // The REGISTER of a phone from `port`; whether sipp saw it through.
    bool register_phone(const Phone &phone, int port);
    // sipp as `phone` running `scenario` (a file beside this one) against Kamailio, from a port
    // of its own unless `port` is given; `more` are further sipp arguments.
    SippRun sipp(const std::string &scenario, const Phone &phone,
                 const std::vector<std::string> &more, int port = 0);
    // `calls` calls of phone 1001 to `number`, `rate` a second, each held for `hold`.
    SippRun calls(const std::string &number, int calls, int rate, std::chrono::milliseconds hold);
    // Expects the run to end (bounded) with every call through, and says whether it did; its
    // log and errors go with the failure.
    bool expect_success(SippRun &run, const std::string &what);

    // The incoming calls an instance has taken so far (its "start" call events of calls that
    // came in; its own calls are not counted).
    size_t calls_taken(int index);
    bool kamailio_logged(const std::string &text, std::chrono::milliseconds timeout);
    // Waits until Kamailio's probes found instance `index` "down" or "up" again.
    bool instance_reported(int index, const char *state, std::chrono::milliseconds timeout);

    const sip_test::TempFolder folder{"vorn-cluster"};
    const std::string proxy_address = "127.0.0.10";
    const Phone caller{"1001", "127.0.0.2", random_password()};
    const Phone callee{"1002", "127.0.0.3", random_password()};
    EchoProbe probe{caller.address};
    int proxy_port = 0;
    std::array<int, 2> instance_ports{};
    std::array<std::unique_ptr<sip_test::HostProcess>, 2> instances;
    std::unique_ptr<KamailioProcess> kamailio;
    int runs = 0;  // sipp runs, for their file names

  private:
    static std::string random_password();
    void add_phone(const Phone &phone);
    std::string log_of(const std::string &name) const { return folder.file(name + ".log"); }
};
