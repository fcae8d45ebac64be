// The cluster example at work: Kamailio registers the phones and spreads the calls to the echo
// service (9000) over two vorn-host instances, routes the phones' calls to each other and the
// instances' calls to the phones, leaves out an instance that is gone until it is back, and
// one that stops gracefully while its calls end.
#include <signal.h>

#include "tests/fixtures/ports.h"
#include "tests/fixtures/wait.h"
#include "tests/integration/cluster/cluster_fixture.h"

namespace {

using namespace std::chrono_literals;

// The value of `key` in a JSON line of the console ("call-id" in {"op":"call",...}).
std::string json_value(const std::string &line, const std::string &key) {
    const std::string quoted = "\"" + key + "\":\"";
    const size_t at = line.find(quoted);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + quoted.size();
    return line.substr(start, line.find('"', start) - start);
}

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

}  // namespace

TEST_F(ClusterTest, SpreadsServiceCallsAndRoutesCallsToPhones) {
    ASSERT_TRUE(register_phone(caller, sip_test::free_udp_port(caller.address)));
    const int callee_port = sip_test::free_udp_port(callee.address);
    ASSERT_TRUE(register_phone(callee, callee_port));

    SippRun echo_calls = calls("9000", 200, 25, 1000ms);
    ASSERT_TRUE(expect_success(echo_calls, "200 calls to the echo service"));
    const size_t first = calls_taken(0);
    const size_t second = calls_taken(1);
    EXPECT_EQ(first + second, 200u);
    for (const size_t taken : {first, second}) {
        EXPECT_GE(taken, 70u) << first << " and " << second;
        EXPECT_LE(taken, 130u) << first << " and " << second;
    }
    EXPECT_EQ(probe.streams(), 200u) << "one stream a call";
    EXPECT_EQ(probe.echoed(), 200u) << "every call heard itself";

    // The callee answers two calls: the caller's, found in the location table, and one that an
    // instance places through Kamailio.
    SippRun answers = sipp("answer.xml", callee, {"-m", "2"}, callee_port);
    SippRun phone_call = sipp("call.xml", caller, {"-s", "1002", "-m", "1", "-d", "500"});
    EXPECT_TRUE(expect_success(phone_call, "the caller calls the callee"));
    EXPECT_EQ(calls_taken(0) + calls_taken(1), 200u) << "no instance is in the phones' call";

    instance(0).command("call from=9000 to=1002@" + proxy_address);
    const std::optional<std::string> placed = instance(0).wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"call\"", 0) == 0; }, 10s);
    ASSERT_TRUE(placed);
    const std::string call_id = json_value(*placed, "call-id");
    ASSERT_FALSE(call_id.empty()) << *placed;
    EXPECT_TRUE(instance(0).wait_output_line(call_event("answered", call_id), 10s));
    instance(0).command("hangup call-id=" + call_id);
    EXPECT_TRUE(instance(0).wait_output_line(call_event("finished", call_id), 10s));
    EXPECT_TRUE(expect_success(answers, "the callee answers both calls"));
}

TEST_F(ClusterTest, LeavesOutAnInstanceThatIsGoneUntilItIsBack) {
    kill_instance(1);
    // A probe every second, each given a second to be answered.
    ASSERT_TRUE(instance_reported(1, "down", 6s));
    SippRun without = calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(expect_success(without, "calls while instance 2 is gone"));
    EXPECT_EQ(calls_taken(0), 20u);

    ASSERT_NO_FATAL_FAILURE(start_instance(1));
    ASSERT_TRUE(instance_reported(1, "up", 6s));
    SippRun with = calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(expect_success(with, "calls once instance 2 is back"));
    EXPECT_GT(calls_taken(1), 0u) << "instance 2 takes calls again";
    EXPECT_EQ(calls_taken(0) + calls_taken(1), 40u);
    EXPECT_EQ(probe.echoed(), probe.streams());
}

TEST_F(ClusterTest, AGracefulStopLetsItsCallsEndWhileNewOnesGoElsewhere) {
    SippRun up = calls("9000", 16, 16, 6000ms);
    ASSERT_TRUE(sip_test::wait_until([&] { return calls_taken(0) + calls_taken(1) == 16; }, 10s))
        << calls_taken(0) << " and " << calls_taken(1) << " of 16";
    const size_t on_first = calls_taken(0);
    ASSERT_GT(on_first, 0u) << "instance 1 has calls up to let end";

    kill(instance(0).pid(), SIGTERM);
    ASSERT_TRUE(instance(0).wait_log("Draining: new calls are refused", 5s));
    SippRun during = calls("9000", 20, 20, 200ms);
    EXPECT_TRUE(expect_success(during, "calls while instance 1 stops"));
    EXPECT_EQ(calls_taken(0), on_first) << "no new call on the stopping instance";
    EXPECT_EQ(calls_taken(1), 16 - on_first + 20);

    EXPECT_TRUE(expect_success(up, "the calls up when instance 1 began to stop"));
    EXPECT_EQ(instance(0).wait_exit(10s), 0) << "it quits once its last call has ended";
    EXPECT_FALSE(instance(0).wait_log("calls were still up", 0ms));
    EXPECT_EQ(probe.echoed(), probe.streams());
}
