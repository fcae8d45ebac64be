// vorn-host's calls against the stub driver: the host section of the configuration, the call
// commands of the console, the bridge, recordings, and quitting or stopping gracefully with
// calls up.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/host_process.h"

namespace {

using namespace std::chrono_literals;
using namespace sip_test;

// A base with the stub driver and a configuration whose host section holds `incoming`.
class HostCalls : public testing::Test {
  protected:
    HostCalls() : base(STUB_DRIVER) {}

    // `more`: other elements of the host section.
    std::vector<std::string> with_incoming(const std::string &incoming,
                                           const std::string &more = "") {
        // Both texts go in as raw XML, so they must be well-formed. The same file is overwritten
        // on each call, which lets a loop start one host after another, each with its own section.
        base.write("calls.xml", "<config><sip><ip>127.0.0.1</ip></sip><host><incoming>" + incoming +
                                    "</incoming>" + more + "</host></config>");
        return {"--base", base.path, "--config", base.file("calls.xml")};
    }

    // Belongs to the fixture, so the folder outlasts every HostProcess that is local to a test
    // body.
    BaseFolder base;
};

// The answer to a console line (events that come first are passed over).
std::optional<std::string> answer(HostProcess &host, const std::string &line) {
    host.command(line);
    return host.wait_output(
        [](const std::string &output) {
            // rfind from position 0 can match only at the start of the line, so an event that
            // merely contains such text further in is still passed over.
            return output.rfind("{\"op\":", 0) == 0 || output.rfind("{\"error\":", 0) == 0;
        },
        10s);
}

bool call_event(HostProcess &host, const std::string &call_id, const std::string &name) {
    // Nothing is escaped here, so this suits only names and ids that JSON prints unchanged.
    const std::string line = "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
    return host.wait_output_line(line, 10s);
}

// The first sample of the next frame call `call_id` plays.
std::string heard(HostProcess &host, const std::string &call_id) {
    // A time-out becomes an empty line, which is then returned as it is and fails the caller's
    // comparison.
    const std::string line =
        answer(host, "execute _command=read-audio call-id=" + call_id).value_or("");
    const size_t at = line.find("\"first\":\"");
    // The marker "first":" is nine characters long, so the value starts at at + 9 and runs to the
    // next quote: "first":"1234" gives 1234. Without the marker the whole answer is returned, so
    // that a failed check shows what the host said instead.
    return at == std::string::npos ? line : line.substr(at + 9, line.find('"', at + 9) - at - 9);
}

// The index of the first log line holding `text`, -1 for none.
int log_position(HostProcess &host, const std::string &text) {
    // A local copy, so that begin, end and the found position all belong to the same list even if
    // the host logs more meanwhile.
    const auto lines = host.log_lines();
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    });
    return found == lines.end() ? -1 : static_cast<int>(found - lines.begin());
}

TEST_F(HostCalls, AnswersIncomingCallsAsItsSectionSays) {
    struct Case {
        const char *name;
        std::string incoming;  // empty: the built-in configuration
        std::string to;        // the number called
        std::vector<std::string> logs;
        const char *heard;  // the first sample heard after the caller said 1234; none: no check
    } cases[] = {
        // The built-in dial plan: 600 is the echo, 601 the tone, a number of nobody refused.
        {"BuiltInEcho", "", "600", {"info: Stub answered a"}, "1234"},
        {"BuiltInTone", "", "601", {"info: Stub answered a"}, "0"},
        {"BuiltInNobody", "", "nobody", {"info: Stub refused a: not-exists"}, nullptr},
        {"Echo", "<action>echo</action>", "1002", {"info: Stub answered a"}, "1234"},
        {"RingThenTone",
         "<action>tone</action><answer-delay>50</answer-delay>",
         "1002",
         {"info: Stub rang a", "info: Stub answered a"},
         "0"},
        {"RingThenReject",
         "<action>reject</action><reason>busy</reason><answer-delay>50</answer-delay>",
         "1002",
         {"info: Stub rang a", "info: Stub refused a: busy"},
         nullptr},
    };
    for (const Case &c : cases) {
        HostProcess host(c.incoming.empty() ? std::vector<std::string>{"--base", base.path}
                                            : with_incoming(c.incoming));
        answer(host, "execute _command=incoming call-id=a to=" + c.to);
        int previous = -1;
        for (const std::string &log : c.logs) {
            ASSERT_TRUE(host.wait_log(log, 10s)) << c.name << ": " << log;
            EXPECT_GT(log_position(host, log), previous) << c.name << ": " << log;
            previous = log_position(host, log);
        }
        if (c.heard != nullptr) {
            answer(host, "execute _command=remote call-id=a event=answered");
            answer(host, "execute _command=send-audio call-id=a value=1234");
            EXPECT_EQ(heard(host, "a"), c.heard) << c.name;
        }
    }
}

TEST_F(HostCalls, TheConsoleRunsCallsByTheirId) {
    // With the action "none" the host leaves the incoming call alone, so each later step on it
    // comes from a console command.
    HostProcess host(with_incoming("<action>none</action>"));
    EXPECT_EQ(answer(host, "calls"), R"({"op":"calls","result":[]})");
    answer(host, "execute _command=incoming call-id=a");
    // The answer to "incoming" may come before the host thread has handled the new call, so the
    // list is read only after the start event.
    ASSERT_TRUE(call_event(host, "a", "start"));
    EXPECT_EQ(answer(host, "calls"),
              R"({"op":"calls","result":[{"call-id":"a","status":"start","dir":"in",)"
              R"("properties":{"aor":"1001","dir":"in","from":"1001@127.0.0.1:5060","sdp":"true",)"
              R"("tid":"1","to":"1002"}}]})");
    EXPECT_EQ(answer(host, "ring call-id=a"), R"({"op":"ring","result":{"_command":"ok"}})");
    EXPECT_TRUE(call_event(host, "a", "ringing"));
    EXPECT_EQ(answer(host, "answer call-id=a"), R"({"op":"answer","result":{"_command":"ok"}})");
    EXPECT_EQ(answer(host, "hold call-id=a"), R"({"op":"hold","result":{"_command":"ok"}})");
    EXPECT_EQ(answer(host, "resume call-id=a"), R"({"op":"resume","result":{"_command":"ok"}})");
    EXPECT_EQ(answer(host, "hangup call-id=a"), R"({"op":"hangup","result":{"_command":"ok"}})");
    // The first hangup already took the call out of the host's list, so the same id is now
    // unknown.
    EXPECT_EQ(answer(host, "hangup call-id=a"),
              R"({"op":"hangup","result":{"_command":"error","code":"unknown_call"}})");
    // The caller gives no id; the answer carries the one made for the new call, which later
    // commands would have to use.
    EXPECT_EQ(answer(host, "call to=1002@127.0.0.1 from=1001"),
              R"({"op":"call","result":{"_command":"ok","call-id":"out-1"}})");
    EXPECT_EQ(answer(host, "refuse call-id=b reason=busy"),
              R"({"op":"refuse","result":{"_command":"error","code":"unknown_call"}})");
    // A zero wait only looks at what has been logged so far. The unknown ids above were refused by
    // the host itself and never reached the driver.
    EXPECT_FALSE(host.wait_log("Stub has no call", 0ms));
}

TEST_F(HostCalls, BridgesTwoAgentsAndEndsBothWhenOneHangsUp) {
    HostProcess host(with_incoming("<action>bridge</action>"));
    // The bridge makes a second call from the first one's data: to=1002 gives the callee and
    // aor=1001 the caller, as the next log line shows.
    answer(host, "execute _command=incoming call-id=a to=1002 aor=1001");
    // The commands for out-1 need that call to exist, so the test stops here if it was never
    // placed.
    ASSERT_TRUE(host.wait_log("info: Stub placed out-1 to 1002@127.0.0.1 from 1001", 10s));
    // Ringing and answering on the second call are each passed back to the first, so a is answered
    // only once out-1 has been.
    answer(host, "execute _command=remote call-id=out-1 event=ringing");
    EXPECT_TRUE(call_event(host, "a", "ringing"));
    answer(host, "execute _command=remote call-id=out-1 event=answered");
    ASSERT_TRUE(host.wait_log("info: Stub answered a", 10s));
    answer(host, "execute _command=remote call-id=a event=answered");
    // Different values for the two directions, 5 and 6, show that each side hears the other and
    // not itself.
    answer(host, "execute _command=send-audio call-id=a value=5");
    EXPECT_EQ(heard(host, "out-1"), "5");
    answer(host, "execute _command=send-audio call-id=out-1 value=6");
    EXPECT_EQ(heard(host, "a"), "6");
    // Only out-1 ends from outside; the host has to hang up a, after which its list must be empty.
    answer(host, "execute _command=remote call-id=out-1 event=finished");
    EXPECT_TRUE(host.wait_log("info: Stub hung up a", 10s));
    EXPECT_TRUE(call_event(host, "a", "finished"));
    EXPECT_EQ(answer(host, "calls"), R"({"op":"calls","result":[]})");
}

TEST_F(HostCalls, TheBridgePassesEachDigitToTheOtherCall) {
    HostProcess host(with_incoming("<action>bridge</action>"));
    answer(host, "execute _command=incoming call-id=a to=1002 aor=1001");
    ASSERT_TRUE(host.wait_log("info: Stub placed out-1 to 1002@127.0.0.1 from 1001", 10s));
    answer(host, "execute _command=remote call-id=out-1 event=answered");
    ASSERT_TRUE(host.wait_log("info: Stub answered a", 10s));
    answer(host, "execute _command=digit call-id=a code=7");
    // The digit is both reported as an event and passed on, so the two effects are checked
    // separately.
    EXPECT_TRUE(
        host.wait_output_line(R"({"event":{"call-id":"a","code":"7","event":"call-dtmf"}})", 10s));
    EXPECT_TRUE(host.wait_log("info: Stub sent DTMF 7 to out-1", 10s));
    answer(host, "execute _command=digit call-id=out-1 code=#");
    EXPECT_TRUE(host.wait_log("info: Stub sent DTMF # to a", 10s));
    // An event without a digit (a flash) has nothing to pass; a call outside a bridge neither.
    answer(host, "execute _command=digit call-id=a");
    EXPECT_TRUE(host.wait_output_line(R"({"event":{"call-id":"a","event":"call-dtmf"}})", 10s));
    answer(host, "execute _command=digit call-id=elsewhere code=1");
    EXPECT_TRUE(host.wait_output_line(
        R"({"event":{"call-id":"elsewhere","code":"1","event":"call-dtmf"}})", 10s));
    // Ending the bridge and waiting for the hang-up gives any wrongly passed digit time to reach
    // the log before the lines are counted.
    answer(host, "execute _command=remote call-id=out-1 event=finished");
    EXPECT_TRUE(host.wait_log("info: Stub hung up a", 10s));
    int sent = 0;
    for (const std::string &line : host.log_lines()) {
        // The comparison counts as 1 or 0, so this adds one for each line that matches.
        sent += line.find("Stub sent DTMF") != std::string::npos;
    }
    // Just the 7 and the #; neither the event without a code nor the call outside the bridge may
    // add a third.
    EXPECT_EQ(sent, 2);
    EXPECT_FALSE(host.wait_log("Stub has no call", 0ms));
}

TEST_F(HostCalls, RecordsEachAnsweredCallIntoItsFolder) {
    std::filesystem::create_directory(base.file("calls"));
    HostProcess host(
        with_incoming("<action>record</action><folder>" + base.file("calls") + "</folder>"));
    // Used unchanged as a file name, this id would climb out of the folder: calls/../a.wav is
    // a.wav in the base, which the last check rules out.
    answer(host, "execute _command=incoming call-id=../a");
    ASSERT_TRUE(host.wait_log("info: Stub answered ../a", 10s));
    answer(host, "execute _command=remote call-id=../a event=answered");
    answer(host, "execute _command=send-audio call-id=../a value=9");
    answer(host, "execute _command=remote call-id=../a event=finished");
    // Dots and slashes are percent-encoded and letters kept: each "." becomes %2E and "/" becomes
    // %2F, so "../a" turns into %2E%2E%2Fa.
    const std::string kept = base.file("calls/%2E%2E%2Fa.wav");
    // The file is complete once this line is logged, so its size may be read only afterwards.
    EXPECT_TRUE(host.wait_log("info: Recording of call '../a' kept in '" + kept + "'", 10s));
    // A 44-byte WAV header and 320 bytes of sound from the one send-audio, 364 in all.
    EXPECT_EQ(std::filesystem::file_size(kept), 44u + 320u);
    EXPECT_FALSE(std::filesystem::exists(base.file("a.wav")));
}

TEST_F(HostCalls, AQuitHangsUpEveryCallBeforeTheDriverGoes) {
    HostProcess host(with_incoming("<action>bridge</action>"));
    answer(host, "execute _command=incoming call-id=a to=1002");
    ASSERT_TRUE(host.wait_log("Stub placed out-1", 10s));
    answer(host, "execute _command=remote call-id=out-1 event=answered");
    ASSERT_TRUE(host.wait_log("info: Stub answered a", 10s));
    // Its second call, out-2, is never answered, so b is still waiting when the quit comes. That
    // is why b is expected to be refused, while a, which was answered, is hung up.
    answer(host, "execute _command=incoming call-id=b to=1003");
    ASSERT_TRUE(host.wait_log("Stub placed out-2", 10s));
    host.command("quit");
    ASSERT_EQ(host.wait_exit(10s), 0);
    const int destroyed = log_position(host, "info: Stub driver destroyed");
    // A missing line would give -1 and make every order check below fail for the wrong reason, so
    // the test stops here.
    ASSERT_GE(destroyed, 0);
    for (const char *ended : {"Stub hung up a", "Stub refused b: service", "Stub hung up out-1",
                              "Stub hung up out-2"}) {
        EXPECT_GE(log_position(host, ended), 0) << ended;
    }
    for (const char *call_id : {"a", "b", "out-1", "out-2"}) {
        const int disposed = log_position(host, std::string("Stub call disposed: ") + call_id);
        EXPECT_GE(disposed, 0) << call_id;
        // Disposal goes through the driver, so it must be over for all four calls before the
        // driver is destroyed.
        EXPECT_LT(disposed, destroyed) << call_id;
    }
}

TEST_F(HostCalls, AGracefulStopWaitsForTheLiveCallsUpToItsTimeout) {
    // The cases differ in how the stop is asked for and in what ends it: the caller, the time-out
    // or a second, harder request.
    struct Case {
        const char *name;
        int signal;                 // 0: the console's "drain"
        std::string drain_timeout;  // milliseconds; empty: the default, a minute
        const char *then;           // the console line that ends the call or the wait
        bool hung_up;               // the host ended the call itself
    } cases[] = {
        {"SigtermThenTheCallEnds", SIGTERM, "", "execute _command=remote call-id=a event=finished",
         false},
        {"DrainUntilTheTimeout", 0, "300", "", true},
        {"QuitCutsTheDrainShort", 0, "", "quit", true},
    };
    for (const Case &c : cases) {
        HostProcess host(with_incoming(
            "<action>echo</action>",
            c.drain_timeout.empty() ? ""
                                    : "<drain-timeout>" + c.drain_timeout + "</drain-timeout>"));
        answer(host, "execute _command=incoming call-id=a");
        ASSERT_TRUE(host.wait_log("info: Stub answered a", 10s)) << c.name;
        answer(host, "execute _command=remote call-id=a event=answered");
        // The signal and the console command must lead to the same drain, so all later checks are
        // shared.
        if (c.signal != 0) {
            kill(host.pid(), c.signal);
        } else {
            host.command("drain");
        }
        ASSERT_TRUE(host.wait_log("info: Stub draining: true", 10s)) << c.name;
        // The limit is logged in milliseconds: the default minute reads 60000, the short case 300.
        EXPECT_TRUE(host.wait_log("info: Stopping once the calls have ended, in " +
                                      (c.drain_timeout.empty() ? "60000" : c.drain_timeout) +
                                      " ms at most",
                                  10s))
            << c.name;
        // Checked only with the default limit: a host with 300 ms to drain could be gone before
        // this 500 ms wait is over.
        if (c.drain_timeout.empty()) {
            // Here -1 means that the process had not ended within the wait, which is the wanted
            // result.
            EXPECT_EQ(host.wait_exit(500ms), -1) << c.name << ": the call is still up";
            EXPECT_NE(answer(host, "calls").value_or("").find("\"call-id\":\"a\""),
                      std::string::npos)
                << c.name << ": the console still answers";
        }
        // An empty line here means that nothing more is sent, so the time-out alone has to end the
        // wait.
        if (*c.then != '\0') {
            host.command(c.then);
        }
        EXPECT_EQ(host.wait_exit(10s), 0) << c.name;
        // The host hangs up only when the time-out or the quit cuts the call off; a call that the
        // remote side finished needs no hang-up. Disposal is expected either way.
        EXPECT_EQ(log_position(host, "Stub hung up a") >= 0, c.hung_up) << c.name;
        EXPECT_GE(log_position(host, "Stub call disposed: a"), 0) << c.name;
    }
}

}  // namespace
