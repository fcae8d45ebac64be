// The cluster example at work (tests/fixtures/cluster.h): Kamailio registers the phones and
// spreads the calls to the echo service (9000) over two vorn-host instances, routes the phones'
// calls to each other and the instances' calls and hang-ups to the phones, leaves out an
// instance that is gone until it is back, and one that stops gracefully while its calls end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "tests/fixtures/cluster.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::json_value;
using sip_test::SippRun;

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

class ClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        if (sip_test::kamailio_program().empty()) {
            GTEST_SKIP() << "Kamailio is not installed (scripts/setup.sh --tests installs it)";
        }
        std::string error;
        ASSERT_TRUE(cluster.start(&error)) << error;
    }

    // Whether the run ended with every call through; its log and errors go with a failure.
    bool succeeded(SippRun &run, const std::string &what) {
        const std::optional<int> status = run.wait(120s);
        EXPECT_EQ(status, std::optional<int>(0)) << what << "\n" << run.report();
        return status == std::optional<int>(0);
    }

    bool registered(const sip_test::Phone &phone, int port) {
        std::string error;
        const bool done = cluster.register_phone(phone, port, &error);
        EXPECT_TRUE(done) << error;
        return done;
    }

    sip_test::Cluster cluster;
    sip_test::HostProcess &first() { return cluster.instance(0); }
};

}  // namespace

TEST_F(ClusterTest, SpreadsServiceCallsAndRoutesCallsToPhones) {
    ASSERT_TRUE(registered(cluster.caller, sip_test::free_udp_port(cluster.caller.address)));
    const int callee_port = sip_test::free_udp_port(cluster.callee.address);
    ASSERT_TRUE(registered(cluster.callee, callee_port));

    SippRun echo_calls = cluster.calls("9000", 200, 25, 1000ms);
    ASSERT_TRUE(succeeded(echo_calls, "200 calls to the echo service"));
    const size_t one = cluster.calls_taken(0);
    const size_t other = cluster.calls_taken(1);
    EXPECT_EQ(one + other, 200u);
    for (const size_t taken : {one, other}) {
        EXPECT_GE(taken, 70u) << one << " and " << other;
        EXPECT_LE(taken, 130u) << one << " and " << other;
    }
    EXPECT_EQ(cluster.probe.streams(), 200u) << "one stream a call";
    EXPECT_EQ(cluster.probe.echoed(), 200u) << "every call heard itself";

    // The callee answers two calls: the caller's, found in the location table, and one that an
    // instance places through Kamailio.
    SippRun answers = cluster.sipp("answer.xml", cluster.callee, {"-m", "2"}, callee_port);
    SippRun phone_call =
        cluster.sipp("call.xml", cluster.caller, {"-s", "1002", "-m", "1", "-d", "500"});
    EXPECT_TRUE(succeeded(phone_call, "the caller calls the callee"));
    EXPECT_EQ(cluster.calls_taken(0) + cluster.calls_taken(1), 200u)
        << "no instance is in the phones' call";

    first().command("call from=9000 to=1002@" + cluster.proxy_address);
    const std::optional<std::string> placed = first().wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"call\"", 0) == 0; }, 10s);
    ASSERT_TRUE(placed);
    const std::string call_id = json_value(*placed, "call-id");
    ASSERT_FALSE(call_id.empty()) << *placed;
    EXPECT_TRUE(first().wait_output_line(call_event("answered", call_id), 10s));
    first().command("hangup call-id=" + call_id);
    EXPECT_TRUE(first().wait_output_line(call_event("finished", call_id), 10s));
    EXPECT_TRUE(succeeded(answers, "the callee answers both calls"));

    // An instance hangs up a call it took: its BYE goes back along the route set.
    SippRun hung_up = cluster.sipp("hung_up.xml", cluster.caller, {"-s", "9000", "-m", "1"});
    ASSERT_TRUE(sip_test::wait_until(
        [&] { return cluster.calls_taken(0) + cluster.calls_taken(1) == 201; }, 10s));
    sip_test::HostProcess &taker = cluster.instance(cluster.calls_taken(0) == one ? 1 : 0);
    const std::vector<std::string> lines = taker.output_lines();
    const auto last_start = std::find_if(lines.rbegin(), lines.rend(), [](const std::string &line) {
        return line.rfind("{\"call-event\":\"start\"", 0) == 0;
    });
    ASSERT_NE(last_start, lines.rend());
    const std::string taken = json_value(*last_start, "call-id");
    ASSERT_TRUE(taker.wait_output_line(call_event("answered", taken), 10s));
    taker.command("hangup call-id=" + taken);
    EXPECT_TRUE(succeeded(hung_up, "the instance hangs up the caller's call"));
}

TEST_F(ClusterTest, LeavesOutAnInstanceThatIsGoneUntilItIsBack) {
    EXPECT_EQ(cluster.kill_instance(1), 128 + SIGKILL);
    // A probe every second, each given a second to be answered.
    ASSERT_TRUE(cluster.instance_reported(1, "down", 6s));
    SippRun without = cluster.calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(succeeded(without, "calls while instance 2 is gone"));
    EXPECT_EQ(cluster.calls_taken(0), 20u);

    std::string error;
    ASSERT_TRUE(cluster.start_instance(1, &error)) << error;
    ASSERT_TRUE(cluster.instance_reported(1, "up", 6s));
    SippRun with = cluster.calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(succeeded(with, "calls once instance 2 is back"));
    EXPECT_GT(cluster.calls_taken(1), 0u) << "instance 2 takes calls again";
    EXPECT_EQ(cluster.calls_taken(0) + cluster.calls_taken(1), 40u);
    EXPECT_EQ(cluster.probe.echoed(), cluster.probe.streams());
}

TEST_F(ClusterTest, AGracefulStopLetsItsCallsEndWhileNewOnesGoElsewhere) {
    SippRun up = cluster.calls("9000", 16, 16, 6000ms);
    ASSERT_TRUE(sip_test::wait_until(
        [&] { return cluster.calls_taken(0) + cluster.calls_taken(1) == 16; }, 10s))
        << cluster.calls_taken(0) << " and " << cluster.calls_taken(1) << " of 16";
    const size_t on_first = cluster.calls_taken(0);
    ASSERT_GT(on_first, 0u) << "instance 1 has calls up to let end";

    kill(first().pid(), SIGTERM);
    ASSERT_TRUE(first().wait_log("Draining: new calls are refused", 5s));
    SippRun during = cluster.calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(succeeded(during, "calls while instance 1 stops"));
    EXPECT_EQ(cluster.calls_taken(0), on_first) << "no new call on the stopping instance";
    EXPECT_EQ(cluster.calls_taken(1), 16 - on_first + 20);

    EXPECT_TRUE(succeeded(up, "the calls up when instance 1 began to stop"));
    EXPECT_EQ(first().wait_exit(10s), 0) << "it quits once its last call has ended";
    EXPECT_FALSE(first().wait_log("calls were still up", 0ms));
    EXPECT_EQ(cluster.probe.echoed(), cluster.probe.streams());
}
