// Applying the configuration: the port readings, the listening socket opened once, reload,
// and the trace set-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/unit/driver/driver_config.h"

namespace {

std::string started_line(int port) {
    return "SIP server started on port '" + std::to_string(port) + "'";
}

std::string failed_line(const std::string &port) {
    return "Could not initialize SIP transport layer on port '" + port + "'";
}

// The reload command as the host runs it, under the global lock.
void reload(VORN_Driver_SIP &driver, vorn_map &command, vorn_map &result) {
    VORN_GlobalLock lock;
    driver.execute_reload(&command, &result);
}

// A UDP socket holding a port on every address, as another program would.
class PortBlocker {
  public:
    // The address is left at zero, which binds every local address. If either socket() or bind()
    // fails, bound stays false, so a test should assert it before relying on the port being taken.
    explicit PortBlocker(int port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~PortBlocker() { release(); }
    // Can be called early and again by the destructor: setting fd to -1 makes the second call do
    // nothing, so a descriptor number reused in between is not closed by mistake.
    void release() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    bool bound = false;

  private:
    int fd;
};

}  // namespace

// Text after the digits is ignored and values beyond int stop at its limits. Numbers that are no
// valid port are kept as read: 70000 stays 70000 and is not cut to 16 bits, which would give 4464.
// Opening the socket then fails, yet init() still returns 0.
TEST(ConfigPort, ReadsThePortTheWayAtoiDoesAndSaturates) {
    const int free_port = free_udp_port();
    struct Case {
        std::string text;
        int port;
        bool opens;  // checked only where the port is ours to take
    } cases[] = {
        {std::to_string(free_port) + "abc", free_port, true},
        {"-5", -5, false},
        {"70000", 70000, false},
        {"99999999999", 2147483647, false},
        {"-99999999999", -2147483647 - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vorn::CapturingHost host(driver_config(c.text));
        VORN_Driver_SIP driver;
        ASSERT_EQ(driver.init(), 0);
        EXPECT_EQ(driver.sip_port, c.port);
        EXPECT_EQ(driver.transport_started, c.opens);
        if (c.opens) {
            EXPECT_TRUE(host.has_log(started_line(c.port), "info"));
            EXPECT_EQ(driver.sip->listening_port(), c.port);
        } else {
            EXPECT_TRUE(host.has_log(failed_line(std::to_string(c.port)), "error"));
            // This line belongs to a configuration applied in full, so it must not appear when the
            // transport did not start.
            EXPECT_FALSE(host.has_log("Configuration applyed"));
        }
    }
}

TEST(ConfigPort, EmptyZeroOrTextMeansTheStandardPort) {
    for (const char *text : {"", "0", "abc"}) {
        SCOPED_TRACE(text);
        // Written out by hand because driver_config() replaces an empty port with a free one, and
        // the empty element is one of the cases here.
        vorn::CapturingHost host(std::string("<config><sip><ip>127.0.0.1</ip><port>") + text +
                                 "</port></sip></config>");
        VORN_Driver_SIP driver;
        ASSERT_EQ(driver.init(), 0);
        EXPECT_EQ(driver.sip_port, 5060);
        // Another program may hold 5060 on this machine: either line is a correct outcome.
        EXPECT_TRUE(host.has_log(started_line(5060)) || host.has_log(failed_line("5060")));
    }
}

// After the reload the two port values differ on purpose: sip_port follows the new configuration
// while the socket keeps listening on the first port.
TEST(ConfigReload, KeepsTheFirstSocketAndAnswersOk) {
    const int first = free_udp_port();
    vorn::CapturingHost host(driver_config(std::to_string(first)));
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.init(), 0);
    const int second = free_udp_port();
    host.set_config_text(driver_config(std::to_string(second)));
    vorn_map command, result;
    reload(driver, command, result);
    EXPECT_EQ(result, (vorn_map{{"_command", "ok"}}));
    EXPECT_EQ(driver.sip_port, second);
    EXPECT_EQ(driver.sip->listening_port(), first);
    EXPECT_EQ(host.count_log(started_line(first)), 1u);
    EXPECT_FALSE(host.has_log(started_line(second)));
    // One line comes from init() and one from the reload, which shows that the second
    // configuration was applied even though no socket was opened for it.
    EXPECT_EQ(host.count_log("Configuration applyed", "debug"), 2u);
}

// Three attempts on one port: init() and a first reload while the blocker holds it, then a reload
// after its release. A failed start is therefore not final, and only the reload reports it to the
// host as an error.
TEST(ConfigReload, OpensTheSocketOnceThePortIsFreed) {
    const int port = free_udp_port();
    PortBlocker blocker(port);
    ASSERT_TRUE(blocker.bound);
    vorn::CapturingHost host(driver_config(std::to_string(port)));
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.init(), 0);
    EXPECT_TRUE(host.has_log(failed_line(std::to_string(port)), "error"));
    EXPECT_FALSE(driver.transport_started);

    vorn_map command, result;
    reload(driver, command, result);
    EXPECT_EQ(
        result,
        (vorn_map{{"_command", "error"}, {"code", "config"}, {"parameter", "transport_layer"}}));

    blocker.release();
    // The maps are compared whole, so "code" and "parameter" left from the failed reload would
    // spoil the next comparison.
    result.clear();
    reload(driver, command, result);
    EXPECT_EQ(result, (vorn_map{{"_command", "ok"}}));
    EXPECT_TRUE(host.has_log(started_line(port), "info"));
    EXPECT_EQ(driver.sip->listening_port(), port);
}

TEST(ConfigReload, ReportsAConfigurationThatCannotBeRead) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.init(), 0);
    // Changed only after a good start, so the error can come from nothing but the reload.
    host.set_config_path("/nonexistent/sip.xml");
    vorn_map command, result;
    reload(driver, command, result);
    EXPECT_EQ(result, (vorn_map{{"_command", "error"}, {"code", "cannot_read"}}));
}

// A bad trace path costs only the trace: the error is logged, init() returns 0 and the transport
// still starts.
TEST(ConfigTrace, FileThatCannotBeOpenedIsLoggedAndStartUpGoesOn) {
    vorn::CapturingHost host(driver_config(
        "", "", "<trace><enabled>true</enabled><file>/nonexistent/dir/trace.log</file></trace>"));
    VORN_Driver_SIP driver;
    EXPECT_EQ(driver.init(), 0);
    EXPECT_TRUE(host.has_log("Cannot use trace on file '/nonexistent/dir/trace.log'", "error"));
    EXPECT_TRUE(driver.transport_started);
}

TEST(ConfigTrace, OnlyTheExactTextTrueTurnsItOn) {
    const std::string file = testing::TempDir() + "trace_case.log";
    for (const char *enabled : {"TRUE", "True", "yes", ""}) {
        SCOPED_TRACE(enabled);
        vorn::CapturingHost host(driver_config("", "",
                                               std::string("<trace><enabled>") + enabled +
                                                   "</enabled><file>" + file + "</file></trace>"));
        VORN_Driver_SIP driver;
        EXPECT_EQ(driver.init(), 0);
        // The start-up line for the trace names the file, so its absence shows that the trace
        // stayed off.
        EXPECT_FALSE(host.has_log("Trace on file '" + file + "'"));
    }
}

TEST(ConfigTrace, EmptiesTheFileAndWritesTheSipTraffic) {
    const std::string file = testing::TempDir() + "trace_traffic.log";
    // The temporary stream is closed at the end of this statement, so the old text is on disk
    // before the driver opens the file.
    std::ofstream(file) << "left over from an earlier run\n";
    vorn::CapturingHost host(driver_config(
        "", "",
        "<trace><enabled>true</enabled><file>" + file + "</file><level>-1</level></trace>"));
    {
        VORN_Driver_SIP driver;
        ASSERT_EQ(driver.init(), 0);
        EXPECT_TRUE(host.has_log("Trace on file '" + file + "'", "info"));

        send_options(driver.sip->listening_port(), "tracecall");
        // The request is handled asynchronously, so the test waits for its event before ending the
        // driver. The pattern wants at least three digits in tid: 007 matches, 7 does not.
        ASSERT_TRUE(wait_log_matching(host, "\\[tid:[0-9]{3,}, evt:EXOSIP_MESSAGE_NEW\\] - .*",
                                      std::chrono::seconds(5)));
    }
    // Read after the driver's scope has closed, so its destructor has run and the trace is no
    // longer being written.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("left over"), std::string::npos);
    EXPECT_NE(text.str().find("tracecall@127.0.0.1"), std::string::npos);
}
