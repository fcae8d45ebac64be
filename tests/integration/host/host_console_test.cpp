// vorn-host's console and its stopping, against the stub driver.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"

namespace {

using namespace std::chrono_literals;
using namespace sip_test;

// A console line and the exact text of its answer, compared as a whole, so the order of the JSON
// keys counts too.
struct Exchange {
    const char *line;
    const char *answer;
};

const Exchange exchanges[] = {
    {"name", R"({"op":"name","result":"stub"})"},
    {"channels", R"({"op":"channels","result":["1001@127.0.0.1","bad\u00ff"]})"},
    {"execute",
     R"({"op":"execute","returned":false,"result":{"_command":"error","code":"not_implemented"}})"},
    {R"(  execute   _command=echo a="x y" b="q\"uote" c="back\\slash" d= e="" )",
     R"({"op":"execute","returned":true,"result":{"_command":"echo","a":"x y","b":"q\"uote","c":"back\\slash","d":"","e":""}})"},
    {"Execute", R"({"error":"unknown operation 'Execute'"})"},
    {"call_dispose", R"({"error":"unknown operation 'call_dispose'"})"},
    {R"(execute a="open)", R"({"error":"unterminated quote at column 11"})"},
    {R"(execute a="x\n")", R"j({"error":"bad escape in the value of 'a' (only \\\" and \\\\)"})j"},
    {"execute novalue", R"({"error":"expected key=value at column 9"})"},
    {"name x=1", R"({"error":"'name' takes no arguments"})"},
    {"ex\x01\xff"
     "cute a=\"\x7f\"",
     R"({"error":"unknown operation 'ex\u0001\u00ffcute'"})"},
};

class HostConsole : public testing::Test {
  protected:
    // Even an empty configuration has to be named, since without --config the host would use its
    // built-in one.
    HostConsole() : base(STUB_DRIVER) { base.write("empty.xml", "<config/>"); }
    std::vector<std::string> arguments() {
        return {"--base", base.path, "--config", base.file("empty.xml")};
    }
    BaseFolder base;
};

std::optional<std::string> next_line(HostProcess &host) {
    // Takes whatever line comes next, so an answer too many or out of turn shows up as a mismatch
    // in the caller.
    return host.wait_output([](const std::string &) { return true; }, 10s);
}

// The driver operations that the stub leaves to the base class.
const char *const default_operations[] = {"execute_reload", "execute_can_call"};

// The operations on a call, which the host refuses for a call it does not hold.
const char *const call_operations[] = {
    "execute_call_answer", "execute_call_ringing", "execute_call_progress", "execute_call_finished",
    "execute_call_hold",   "execute_call_resume",  "execute_call_dtmf",     "execute_call_failed",
};

TEST_F(HostConsole, AnswersEachLineWithOneJsonLine) {
    HostProcess host(arguments());
    for (const Exchange &exchange : exchanges) {
        host.command("");  // blank lines get no answer
        host.command(exchange.line);
        // An optional without a value equals no text, so a time-out fails here as well.
        EXPECT_EQ(next_line(host), exchange.answer) << exchange.line;
    }
    // The loop variable is a std::string built from each pointer, since + cannot join two C
    // strings.
    for (const std::string operation : default_operations) {
        host.command(operation + " call-id=1");
        EXPECT_EQ(next_line(host),
                  "{\"op\":\"" + operation +
                      "\",\"result\":{\"_command\":\"error\",\"code\":\"not_implemented\"}}");
    }
    for (const std::string operation : call_operations) {
        host.command(operation + " call-id=1");
        EXPECT_EQ(next_line(host),
                  "{\"op\":\"" + operation +
                      "\",\"result\":{\"_command\":\"error\",\"code\":\"unknown_call\"}}");
    }
}

TEST_F(HostConsole, AnOverlongLineIsRefusedAndTheHostGoesOn) {
    HostProcess host(arguments());
    // 2 << 20 is 2,097,152 characters, so the line is over two million long.
    host.command("execute _command=echo a=" + std::string(2 << 20, 'x'));
    EXPECT_EQ(next_line(host), R"({"error":"line too long"})");
    host.command("name");
    // Were the rest of the long line taken as further commands, their answers would arrive before
    // this one.
    EXPECT_EQ(next_line(host), R"({"op":"name","result":"stub"})");
}

TEST_F(HostConsole, PrintsEventsAndCallEvents) {
    HostProcess host(arguments());
    host.command("execute _command=raise event=register text=\"caf\xC3\xA9 \xE9\"");
    std::vector<std::string> lines;
    // One command gives three lines: its answer, an event and a call event.
    for (int i = 0; i < 3; ++i) {
        auto line = next_line(host);
        ASSERT_TRUE(line.has_value());
        lines.push_back(*line);
    }
    // The answer comes when the operation returns; the events when the host thread handles
    // them, so the order between the two kinds is open.
    std::sort(lines.begin(), lines.end());
    // Sorting makes the positions fixed, because the lines first differ in their third character:
    // c, then e, then o.
    EXPECT_EQ(lines[0], R"({"call-event":"answered","call-id":"c1"})");
    EXPECT_EQ(lines[1], "{\"event\":{\"event\":\"register\",\"text\":\"caf\xC3\xA9 \\u00e9\"}}");
    EXPECT_EQ(lines[2], R"({"op":"execute","returned":true,"result":{}})");
}

TEST_F(HostConsole, QuitDestroysTheDriver) {
    HostProcess host(arguments());
    host.command("quit");
    EXPECT_EQ(host.wait_exit(10s), 0);
    EXPECT_TRUE(host.wait_log("info: Stub driver destroyed", 10s));
}

TEST_F(HostConsole, CallsEndedByTheDriversDestructorAreNotDisposedThroughIt) {
    HostProcess host(arguments());
    // The stub just puts this call in its table, where it stays until the destructor ends it.
    host.command("execute _command=call call-id=late");
    EXPECT_EQ(next_line(host), R"({"op":"execute","returned":true,"result":{}})");
    host.command("quit");
    EXPECT_EQ(host.wait_exit(10s), 0);
    // After ending the call, the destructor waits up to 300 ms for a disposal before it logs this
    // line. Once the line is there, the check below needs no wait of its own.
    ASSERT_TRUE(host.wait_log("info: Stub driver destroyed", 10s));
    EXPECT_FALSE(host.wait_log("Stub call disposed", 0ms));  // it would have come first
}

TEST_F(HostConsole, EndOfInputDoesNotStopTheHost) {
    ChildProcess host({build_dir() + "/bin/vorn-host", "--base", base.path, "--config",
                       base.file("empty.xml")});  // its standard input is empty
    // No value means still running, so a passing test always takes the full 1.5 seconds.
    EXPECT_FALSE(host.wait(1500ms).has_value()) << "vorn-host ended with its input";
}

TEST_F(HostConsole, StopsCleanlyOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM}) {
        HostProcess host(arguments());  // its console stays open
        // The signal should meet a running host, not one that is still starting.
        ASSERT_TRUE(host.wait_log("info: Stub driver ready", 10s));
        // kill with 0 would signal the test's own process group, and with -1 nearly every process
        // it may signal, so a bad pid must stop the test first.
        ASSERT_GT(host.pid(), 0);
        kill(host.pid(), signal);
        // A process killed by the signal itself would not exit with 0, so the host must have
        // handled it.
        EXPECT_EQ(host.wait_exit(10s), 0) << "signal " << signal;
        EXPECT_TRUE(host.wait_log("info: Stub driver destroyed", 10s)) << "signal " << signal;
    }
}

}  // namespace
