// vorn-host's bridge against the stub driver in this process: an incoming call joined to a
// call placed to the agent it was meant for.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/platform/application_host.h"

namespace {

using namespace application_test;

// Runs the bridge end to end through console lines: an incoming call "a" makes the host place a
// second call, "out-1", and the tests play the far side of both. What the host did is read from
// the stub's log and its list of calls. The host may act after a console line has returned, so a
// step that builds on an earlier one first waits for its log line or drains the events. The table
// at the end goes through the ways in which a bridge can end.
class Bridge : public testing::Test {
  protected:
    Bridge() : host(settings_of(IncomingAction::bridge)) {}

    // The far side of call `call_id` does `event`.
    void remote(const std::string &call_id, const std::string &event) {
        host.line("execute _command=remote call-id=" + call_id + " event=" + event);
    }
    // Caller "a" for 1002, callee "out-1" answered, caller's ACK in.
    void connect() {
        host.line("execute _command=incoming call-id=a to=1002 aor=1001");
        // The host must have placed out-1 before its far side can answer; the wait for "Stub
        // answered a" below keeps the same order for the caller's ACK.
        ASSERT_TRUE(host.wait("Stub placed out-1 to 1002@127.0.0.1 from 1001"));
        remote("out-1", "answered");
        ASSERT_TRUE(host.wait("Stub answered a"));
        remote("a", "answered");
        // Lets the events of both answers be handled, so a test goes on from a bridge that is up
        // on both sides.
        host.host.drain();
    }

    // gtest makes a new fixture for each test, so the ids "a" and "out-1" and the log start
    // afresh. Its destructor also fails the test if the stub got a command for a call it doesn't
    // have.
    Host host;
};

TEST_F(Bridge, PassesRingingAnswerAudioHoldAndHangUpAcross) {
    host.line("execute _command=incoming call-id=a to=1002 aor=1001");
    ASSERT_TRUE(host.wait("Stub placed out-1 to 1002@127.0.0.1 from 1001"));
    remote("out-1", "ringing");
    ASSERT_TRUE(host.wait("Stub rang a"));
    remote("out-1", "answered");
    ASSERT_TRUE(host.wait("Stub answered a"));
    remote("a", "answered");

    // A different value goes each way, so a call that heard its own audio or an old frame would
    // not pass: 5 from the caller must reach out-1, and -9 from out-1 must reach the caller.
    host.line("execute _command=send-audio call-id=a value=5");
    EXPECT_EQ(host.heard("out-1"), "5");
    host.line("execute _command=send-audio call-id=out-1 value=-9");
    EXPECT_EQ(host.heard("a"), "-9");

    // Either side's hold reaches the other, and its resume takes the other off hold; the
    // events of the host's own hold and resume go nowhere.
    for (const auto &[held, other] : {std::pair{"out-1", "a"}, std::pair{"a", "out-1"}}) {
        remote(held, "remotehold");
        ASSERT_TRUE(host.wait(std::string("Stub held ") + other));
        remote(held, "resumed");
        ASSERT_TRUE(host.wait(std::string("Stub resumed ") + other));
    }
    // A hold handed back to the side it came from would log a second "Stub held" line. The drain
    // gives such a line time to come before the counts are taken.
    host.host.drain();
    for (const char *line :
         {"Stub held a", "Stub held out-1", "Stub resumed a", "Stub resumed out-1"}) {
        EXPECT_EQ(host.host.count_log(line), 1u) << line;
    }

    remote("a", "finished");
    ASSERT_TRUE(host.wait("Stub hung up out-1"));
    // An empty list shows that both calls are gone, not only the one that was hung up.
    EXPECT_EQ(host.line("calls"), R"({"op":"calls","result":[]})");
}

TEST_F(Bridge, ACalleeThatAnswersAgainIsNotAnsweredTwice) {
    connect();
    remote("out-1", "answered");  // the ACK of a session refresh
    host.host.drain();
    // connect() has already logged one answer, so the count stays at 1 only if the second
    // "answered" event is not passed on.
    EXPECT_EQ(host.host.count_log("Stub answered a"), 1u);
}

TEST_F(Bridge, ACallEndedByTheHostLeavesTheOtherSilent) {
    connect();
    // Leaves audio from "a" waiting for out-1 at the moment the host itself ends out-1.
    host.line("execute _command=send-audio call-id=a value=5");
    host.line("hangup call-id=out-1");
    ASSERT_TRUE(host.wait("Stub hung up a"));
    host.host.drain();
    EXPECT_EQ(host.line("calls"), R"({"op":"calls","result":[]})");
}

// One way to end a bridge. The stub log lines in `logs` may come in any order, while `never` is
// compared with whole log lines, so it has to match the stub's wording exactly.
struct Ending {
    const char *name;
    std::string incoming;            // the arguments of the incoming call "a"
    std::vector<std::string> steps;  // console lines after it
    std::vector<std::string> logs;   // stub log lines that must come
    const char *never;               // one that must not
};

// gtest finds this by argument lookup and prints the row's name in its messages; without it, it
// would print the bytes of the struct.
void PrintTo(const Ending &ending, std::ostream *out) {
    *out << ending.name;
}

class BridgeEnding : public Bridge, public testing::WithParamInterface<Ending> {};

TEST_P(BridgeEnding, EndsBothCalls) {
    const Ending &c = GetParam();
    host.line("execute _command=incoming call-id=a " + c.incoming);
    for (const std::string &step : c.steps) {
        // Drained before each step rather than after it, so out-1 has been placed by the time the
        // first step names it, and each later step meets the state the one before it led to.
        host.host.drain();
        host.line(step);
    }
    for (const std::string &log : c.logs) {
        EXPECT_TRUE(host.wait(log)) << log;
    }
    // That a line is missing means something only once the queued events have been handled.
    host.host.drain();
    EXPECT_EQ(host.position(c.never), -1) << c.never;
    EXPECT_EQ(host.line("calls"), R"({"op":"calls","result":[]})");
}

const Ending endings[] = {
    {"CalleeBusy",
     "to=1002",
     {"execute _command=remote call-id=out-1 event=busy"},
     {"Stub refused a: busy"},
     "Stub answered a"},
    {"CalleeRefuses",
     "to=1002",
     {"execute _command=remote call-id=out-1 event=refused"},
     {"Stub refused a: unavailable"},
     "Stub answered a"},
    {"CalleeServerFailure",  // the callee's call stays until the host ends it
     "to=1002",
     {"execute _command=remote call-id=out-1 event=ringing",
      "execute _command=remote call-id=out-1 event=failed"},
     {"Stub rang a", "Stub refused a: unavailable", "Stub hung up out-1"},
     "Stub answered a"},
    {"CalleeEndsWithoutEvent",
     "to=1002",
     {"execute _command=remote call-id=out-1 event=gone"},
     {"Stub refused a: unavailable"},
     "Stub answered a"},
    {"CallerGivesUpWhileItRings",
     "to=1002",
     {"execute _command=remote call-id=out-1 event=ringing",
      "execute _command=remote call-id=a event=finished"},
     {"Stub rang a", "Stub hung up out-1"},
     "Stub answered a"},
    {"CalleeHangsUp",
     "to=1002",
     {"execute _command=remote call-id=out-1 event=answered",
      "execute _command=remote call-id=a event=answered",
      "execute _command=remote call-id=out-1 event=finished"},
     {"Stub answered a", "Stub hung up a"},
     "Stub refused a: unavailable"},
    {"CallerWithoutOffer",
     "to=1002 sdp=false",
     {"execute _command=remote call-id=out-1 event=answered"},
     {"Stub refused a: not-acceptable", "Stub hung up out-1"},
     "Stub answered a"},
    {"UnknownCallee", "to=nobody", {}, {"Stub refused a: not-exists"}, "Stub answered a"},
    {"CalleeAtItsLimit", "to=full", {}, {"Stub refused a: busy"}, "Stub answered a"},
    {"CalleeNamedWithAHost",
     "to=1002@192.0.2.1",
     {},
     {"Stub refused a: not-exists"},
     "Stub placed out-1 to 1002@192.0.2.1@127.0.0.1 from 1001"},
    {"NoCallee",
     "to=",
     {},
     {"Stub refused a: not-exists"},
     "Stub placed out-1 to @127.0.0.1 from 1001"},
};

INSTANTIATE_TEST_SUITE_P(Host, BridgeEnding, testing::ValuesIn(endings),
                         [](const testing::TestParamInfo<Ending> &info) {
                             // Becomes the end of the test's name, as in
                             // Host/BridgeEnding.EndsBothCalls/CalleeBusy, so a row's name must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
