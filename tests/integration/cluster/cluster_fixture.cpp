/*
 * Builds a small SIP network on loopback for each test and drives it with sipp. SetUp draws the
 * ports first, because the dispatcher list, the instances' configurations and Kamailio's command
 * line all carry them; it then adds the phones, starts the instances and starts Kamailio last. A
 * test starts sipp runs, which go on in the background until expect_success collects them. What
 * the instances and Kamailio did is read from their output and log. TearDown stops Kamailio before
 * the instances.
 */
#include "tests/integration/cluster/cluster_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tests/fixtures/ports.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::read_file;

// Both end in a slash, as file names are appended directly.
const std::string examples = std::string(VORN_SOURCE_DIR) + "/examples/cluster/";
const std::string scenarios = std::string(VORN_SOURCE_DIR) + "/tests/integration/cluster/";

// `text` with its one `from` replaced by `to`; a test failure when `from` is not there (the
// example changed under the test).
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // The failure is a non-fatal one because gtest's ASSERT macros work only in functions
    // returning void; the caller goes on with the text unchanged.
    const size_t at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the example no longer holds '" << from << "'";
        return text;
    }
    return text.replace(at, from.size(), to);
}

// Whether something answers an OPTIONS at `address`:`port` (Kamailio challenges it).
bool answers(const std::string &address, int port) {
    sip_test::SipPeer peer("127.0.0.4");
    peer.target(port, address);
    // A datagram sent before Kamailio listens is lost, so the request is repeated, each time with
    // a new Call-ID. With 50 attempts of 200 ms, this gives up after about 10 seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        peer.send("OPTIONS sip:" + address + ":" + std::to_string(port) + " SIP/2.0\r\nVia: " +
                  peer.via() + "\r\nFrom: <sip:ready@127.0.0.4>;tag=ready\r\nTo: <sip:" + address +
                  ">\r\nCall-ID: ready-" + std::to_string(attempt) +
                  "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        if (peer.wait_for_any(200ms)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// setsid makes its process the leader of a new session and group, then becomes Kamailio in that
// same process, so the child's pid is also the group's id. It would fork instead if it already led
// a group. `process` must stay declared before `group`, which is initialized from it.
KamailioProcess::KamailioProcess(const std::vector<std::string> &arguments, const std::string &log)
    : process(
          [&] {
              std::vector<std::string> command{"setsid", KAMAILIO};
              command.insert(command.end(), arguments.begin(), arguments.end());
              return command;
          }(),
          log),
      group(process.pid()) {}

KamailioProcess::~KamailioProcess() {
    // A negative pid signals the whole group. Without this check, a group of 0 would signal the
    // test's own group, and -1 would turn into pid 1.
    if (group > 0) {
        kill(-group, SIGTERM);
        process.wait(5s);
        kill(-group, SIGKILL);  // workers that outlived their main process
    }
}

void ClusterTest::SetUp() {
    if (std::string(KAMAILIO).empty()) {
        GTEST_SKIP() << "Kamailio is not installed (scripts/setup.sh --tests installs it)";
    }
    proxy_port = sip_test::free_udp_port(proxy_address);
    for (int &port : instance_ports) {
        port = sip_test::free_udp_port();
    }
    ASSERT_NE(proxy_port, 0);
    std::filesystem::create_directory(folder.file("db"));
    std::filesystem::create_directory(folder.file("run"));
    // A fatal failure inside a helper only returns from that helper; this wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(add_phone(caller));
    ASSERT_NO_FATAL_FAILURE(add_phone(callee));
    std::string list = "1 sip:127.0.0.1:" + std::to_string(instance_ports[0]) + "\n";
    list += "1 sip:127.0.0.1:" + std::to_string(instance_ports[1]) + "\n";
    folder.write("dispatcher.list", list);
    for (int index = 0; index < 2; ++index) {
        const std::string name = "instance-" + std::to_string(index + 1);
        std::string config = read_file(examples + name + ".xml");
        // Index 0 replaces port 5071 of instance-1.xml, index 1 port 5072 of instance-2.xml. The
        // registry file moves into the test's folder too, away from /var/lib/vorn.
        config = replaced(config, "<port>" + std::to_string(5071 + index) + "</port>",
                          "<port>" + std::to_string(instance_ports[index]) + "</port>");
        config = replaced(config, "<port>5060</port>",
                          "<port>" + std::to_string(proxy_port) + "</port>");
        config = replaced(config, "/var/lib/vorn/" + name + "-registry.xml",
                          folder.file(name + "-registry.xml"));
        folder.write(name + ".xml", config);
        ASSERT_NO_FATAL_FAILURE(start_instance(index));
    }
    const std::string listen = proxy_address + ":" + std::to_string(proxy_port);
    // Kamailio stays in the foreground, so that its pid remains valid for the group, and logs to
    // stderr, so that kamailio_logged finds its messages in the log file. The quotes inside some
    // definitions belong to the values.
    kamailio = std::make_unique<KamailioProcess>(
        std::vector<std::string>{
            "-f",  examples + "kamailio.cfg",
            "-DD", "-E",
            "-m",  "64",
            "-M",  "8",
            "-Y",  folder.file("run"),
            "-A",  "LISTEN=udp:" + listen,
            "-A",  "SIP_DOMAIN=\"" + proxy_address + "\"",
            "-A",  "PHONES_DB=\"text://" + folder.file("db") + "\"",
            "-A",  "DISPATCHER_LIST=\"" + folder.file("dispatcher.list") + "\"",
            "-A",  "PROBE_INTERVAL=1",
            "-A",  "NO_ANSWER_TIMEOUT=1000",
            "-A",  "WORKERS=2"},
        log_of("kamailio"));
    ASSERT_TRUE(answers(proxy_address, proxy_port)) << read_file(log_of("kamailio"));
}

void ClusterTest::TearDown() {
    // After a skipped or failed SetUp some of these pointers are null, and reset then does
    // nothing.
    kamailio.reset();
    for (auto &host : instances) {
        host.reset();
    }
}

// Gives 16 hexadecimal digits, 64 random bits. It is static because the initializers of `caller`
// and `callee` call it while the fixture is still being constructed.
std::string ClusterTest::random_password() {
    std::random_device random;
    std::string password;
    for (int i = 0; i < 16; ++i) {
        password += "0123456789abcdef"[random() % 16];
    }
    return password;
}

void ClusterTest::add_phone(const Phone &phone) {
    // The script gets the password on its standard input, from this file, and not among its
    // arguments.
    const std::string secret = folder.write(phone.user + ".password", phone.password + "\n");
    const int input = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ChildProcess script(
        {"sh", examples + "add-phone.sh", folder.file("db/phones"), proxy_address, phone.user},
        ChildProcess::Streams{input, -1, -1});
    // Closed before the check below, which may return early; the child has its own copy. An exit
    // status that is still empty after 10 seconds fails the check too.
    close(input);
    ASSERT_EQ(script.wait(10s), std::optional<int>(0)) << phone.user;
}

// Needs the configuration SetUp wrote. A restart after kill_instance reuses it, and so the port
// that the dispatcher list names.
void ClusterTest::start_instance(int index) {
    const std::string name = "instance-" + std::to_string(index + 1);
    instances[index] = std::make_unique<sip_test::HostProcess>(
        std::vector<std::string>{"--config", folder.file(name + ".xml")});
    ASSERT_TRUE(instances[index]->wait_log(
        "SIP server started on port '" + std::to_string(instance_ports[index]) + "'", 10s))
        << name;
}

void ClusterTest::kill_instance(int index) {
    kill(instances[index]->pid(), SIGKILL);
    // A death by signal is reported as 128 plus its number, here 137. The pointer is null
    // afterwards, so the instance must not be used until start_instance has run again.
    EXPECT_EQ(instances[index]->wait_exit(10s), 128 + SIGKILL);
    instances[index].reset();
}

bool ClusterTest::register_phone(const Phone &phone, int port) {
    SippRun run = sipp("register.xml", phone, {"-m", "1"}, port);
    return expect_success(run, phone.user + " registers");
}

SippRun ClusterTest::sipp(const std::string &scenario, const Phone &phone,
                          const std::vector<std::string> &more, int port) {
    // The counter gives each run its own log files: sipp-1.log and sipp-1-errors.log, then
    // sipp-2.log.
    const std::string name = "sipp-" + std::to_string(++runs);
    std::vector<std::string> arguments{
        "sipp",
        "-sf",
        scenarios + scenario,
        "-i",
        phone.address,
        "-p",
        std::to_string(port != 0 ? port : sip_test::free_udp_port(phone.address)),
        "-key",
        "user",
        phone.user,
        "-au",
        phone.user,
        "-ap",
        phone.password,
        "-key",
        "rtp_port",
        std::to_string(probe.port()),
        "-nostdin",
        "-timeout",
        "120s",
        "-timeout_error",
        "-trace_err",
        "-error_file",
        log_of(name + "-errors")};
    // Further options go before the target address, which sipp takes as its last argument.
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.push_back(proxy_address + ":" + std::to_string(proxy_port));
    SippRun run{std::make_unique<ChildProcess>(arguments, log_of(name)), name};
    EXPECT_TRUE(run.process->started());
    return run;
}

// Returns while the calls are still running. For example, 200 calls at 25 a second take about 8
// seconds to start, and the last then lasts for `hold`, which sipp takes in milliseconds.
SippRun ClusterTest::calls(const std::string &number, int count, int rate,
                           std::chrono::milliseconds hold) {
    return sipp("call.xml", caller,
                {"-s", number, "-m", std::to_string(count), "-r", std::to_string(rate), "-d",
                 std::to_string(hold.count())});
}

bool ClusterTest::expect_success(SippRun &run, const std::string &what) {
    // The status is empty if sipp is still running after 120 seconds, which counts as a failure.
    // The logs are read only when the check fails.
    const std::optional<int> status = run.process->wait(120s);
    EXPECT_EQ(status, std::optional<int>(0))
        << what << "\n"
        << read_file(log_of(run.name)) << read_file(log_of(run.name + "-errors"));
    return status == std::optional<int>(0);
}

size_t ClusterTest::calls_taken(int index) {
    // A snapshot of the current process's output, without waiting; a restarted instance counts
    // from zero.
    const std::vector<std::string> lines = instances[index]->output_lines();
    // An incoming call's id is sipp's Call-ID ("N-PID@ADDRESS") without its host part.
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            // rfind from position 0 matches only at the start of the line.
            return line.rfind("{\"call-event\":\"start\",\"call-id\":\"", 0) == 0 &&
                   line.find('-') != std::string::npos;
        }));
}

// Each poll searches the log from its beginning, so a text logged before the call succeeds at
// once.
bool ClusterTest::kamailio_logged(const std::string &text, std::chrono::milliseconds timeout) {
    return sip_test::wait_until(
        [&] { return read_file(log_of("kamailio")).find(text) != std::string::npos; }, timeout,
        50ms);
}

bool ClusterTest::instance_reported(int index, const char *state,
                                    std::chrono::milliseconds timeout) {
    // The port tells the instances apart, and the URI is written as in dispatcher.list.
    return kamailio_logged(
        "Instance sip:127.0.0.1:" + std::to_string(instance_ports[index]) + " is " + state,
        timeout);
}
