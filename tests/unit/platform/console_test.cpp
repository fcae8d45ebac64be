// vorn-host's console: parsing a line, writing JSON, dispatching to the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/vorn.h"
#include "platform/vorn_host/console.h"
#include "platform/vorn_host/console_host.h"
#include "platform/vorn_host/json.h"
#include "platform/vorn_host/operations.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/stub_driver.h"

namespace {

// Takes a console line from raw text to its JSON answer. The parser, the JSON writers and the log
// formatter are called directly and compared with tables of inputs. The dispatch tests pass whole
// lines to run_console_line with a driver and compare the exact JSON, so field order matters too.
// Each dispatch test builds its CapturingHost before the driver, so the host outlives it. Tests
// that start a StubDriver finish by draining the host and then retiring the driver.
struct ParseCase {
    const char *line;
    // Compared only for lines that parse; the rows with an error leave it empty.
    const char *operation;
    // Compared as a whole map, so an argument too many fails the row as surely as one missing.
    vorn_map arguments;
    const char *error;  // a part of the message; empty when the line parses
};

const ParseCase parse_cases[] = {
    {"execute", "execute", {}, ""},
    {"  execute  \t ", "execute", {}, ""},
    {"execute _command=show_registry", "execute", {{"_command", "show_registry"}}, ""},
    {"execute a=1 b=2 a=3", "execute", {{"a", "3"}, {"b", "2"}}, ""},
    {"execute a= b=\"\"", "execute", {{"a", ""}, {"b", ""}}, ""},
    {"execute a=x=y", "execute", {{"a", "x=y"}}, ""},
    {"execute text=\"two  words\"", "execute", {{"text", "two  words"}}, ""},
    {R"(execute q="say \"hi\"" b="c:\\d")", "execute", {{"q", "say \"hi\""}, {"b", "c:\\d"}}, ""},
    {"execute u=\xC3\xA9\xFF", "execute", {{"u", "\xC3\xA9\xFF"}}, ""},
    {"execute a=1\r", "execute", {{"a", "1"}}, ""},
    {"execute a", "", {}, "expected key=value at column 9"},
    {"execute =1", "", {}, "empty key at column 9"},
    {"execute a=\"open", "", {}, "unterminated quote at column 11"},
    {"execute a=\"x\\\"", "", {}, "unterminated quote"},
    {R"(execute a="\n")", "", {}, "bad escape in the value of 'a'"},
    {R"(execute a="x\)", "", {}, "bad escape"},
    {"execute a=\"x\"y", "", {}, "text after the closing quote of 'a'"},
    {"execute a=x\"y\"", "", {}, "quote inside the unquoted value of 'a'"},
    {"execute \"a\"=1", "", {}, "unexpected quote in key"},
    {"a=1", "", {}, "must start with an operation name"},
};

TEST(ConsoleLine, ParsesOperationAndArguments) {
    for (const ParseCase &c : parse_cases) {
        const vorn::ConsoleLine parsed = vorn::parse_console_line(c.line);
        // A line that fails to parse is not blank either, so a caller can tell a mistake from
        // nothing typed.
        EXPECT_FALSE(parsed.blank) << c.line;
        // The empty string has to be handled apart: a search for it succeeds in whatever message
        // was given, so the check in the other branch would prove nothing.
        if (*c.error == '\0') {
            EXPECT_EQ(parsed.error, "") << c.line;
            EXPECT_EQ(parsed.operation, c.operation) << c.line;
            EXPECT_EQ(parsed.arguments, c.arguments) << c.line;
        } else {
            EXPECT_NE(parsed.error.find(c.error), std::string::npos)
                << c.line << " gave '" << parsed.error << "'";
            // A failed line must hand over no arguments, so that a caller cannot act on half a
            // command.
            EXPECT_TRUE(parsed.arguments.empty()) << c.line;
        }
    }
}

TEST(ConsoleLine, BlankLinesAreNoCommand) {
    // The carriage return counts as white space, so an empty line that ends in CR LF is blank as
    // well.
    for (const char *line : {"", " ", "\t \r"}) {
        EXPECT_TRUE(vorn::parse_console_line(line).blank) << '"' << line << '"';
    }
}

TEST(Json, StringsAreEscaped) {
    struct Case {
        // These are std::string and not char pointers because one row holds a zero byte: it gives
        // its length, 3, so that the text does not end after the "a".
        std::string text, json;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1F\x7F", 3), R"("\u0001\u001f\u007f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xFF", R"("\u00ff")"},
        {"\xC3", R"("\u00c3")"},                                // cut sequence
        {"\xC3(", R"("\u00c3(")"},                              // bad continuation
        {"\xC0\xAF", R"("\u00c0\u00af")"},                      // overlong form
        {"\xE0\x80\xAF", R"("\u00e0\u0080\u00af")"},            // overlong form
        {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate
        {"\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
        {"\x80x", R"("\u0080x")"},                              // stray continuation byte
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vorn::json_string(c.text), c.json);
    }
}

TEST(Json, ObjectsAndArrays) {
    EXPECT_EQ(vorn::json_object({}), "{}");
    // The keys are given as b, a" and come out as a", b: the object follows the order of the map,
    // not of insertion. Keys are escaped in the same way as values.
    EXPECT_EQ(vorn::json_object({{"b", "2"}, {"a\"", "1"}}), R"({"a\"":"1","b":"2"})");
    EXPECT_EQ(vorn::json_array({}), "[]");
    EXPECT_EQ(vorn::json_array({"x", "y\n"}), R"(["x","y\n"])");
}

// Control characters become \xNN, so CR LF inside a text cannot start what looks like a second log
// entry. The tab stays, and so do bytes from 0x80 up, even the invalid 0xFF. A backslash is not
// doubled, so the escaping cannot be reversed with certainty. The level goes through the same
// treatment: "in\nfo" becomes "in\x0afo".
TEST(LogLine, StaysOneLineOfPrintableText) {
    struct Case {
        std::string level, text, line;
    } cases[] = {
        {"info", "Driver created", "info: Driver created"},
        {"warn", "Unknown address-of-record 'a\r\ninfo: forged'",
         "warn: Unknown address-of-record 'a\\x0d\\x0ainfo: forged'"},
        {"info", "Got SDP 'a' field with: \x1b[2J\x7f\tend",
         "info: Got SDP 'a' field with: \\x1b[2J\\x7f\tend"},
        {"debug", "caf\xC3\xA9 \xFF back\\slash", "debug: caf\xC3\xA9 \xFF back\\slash"},
        {"in\nfo", "", "in\\x0afo: "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vorn::log_line(c.level, c.text), c.line) << c.text;
    }
}

// The base class's defaults stand in for a driver.
class DefaultDriver : public VORN_Driver {
  public:
    // Declared public here because the base's destructor is protected; without it a test could not
    // keep the driver as a local variable.
    ~DefaultDriver() = default;
};

// The operation itself starts a second thread that asks for the global lock, waits a little and
// notes whether that thread got it. Had the dispatcher called the driver without the lock, the
// thread would get in during the wait.
TEST(ConsoleDispatch, CallsTheOperationUnderTheGlobalLock) {
    class LockCheckingDriver : public DefaultDriver {
      public:
        void execute_can_call(vorn_map *command, vorn_map *result) override {
            // The thread is left running when the operation returns. Joining it here would
            // deadlock, since it waits for the lock that the dispatcher holds around this very
            // call.
            other = std::thread([this] {
                VORN_GlobalLock lock;
                taken = true;
            });
            // While the lock is held the flag cannot turn true however long this takes, so a slow
            // machine cannot cause a false failure. Too short a wait could only miss an error.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(20));  // a chance to take it wrongly
            taken_while_running = taken.load();
            (*result)["_command"] = "ok";
            (*result)["to"] = (*command)["to"];
        }
        std::thread other;
        std::atomic<bool> taken{false};
        // Starts as true so that the test also fails if the operation is not called at all.
        bool taken_while_running = true;
    };
    vorn::CapturingHost host;
    LockCheckingDriver driver;
    const auto answer = vorn::run_console_line(&driver, "execute_can_call to=1001");
    // Only after run_console_line has returned is the lock free for this thread. The join also
    // makes its result final before the checks below.
    driver.other.join();
    EXPECT_EQ(answer.json, R"({"op":"execute_can_call","result":{"_command":"ok","to":"1001"}})");
    EXPECT_FALSE(driver.taken_while_running);
    EXPECT_TRUE(driver.taken);
}

TEST(ConsoleDispatch, HostCommandsAndErrors) {
    vorn::CapturingHost host;
    DefaultDriver driver;
    struct Case {
        const char *line, *json;
        // quit and drain do nothing themselves: they come back as flags with empty JSON, and the
        // caller acts on them. With an argument they set no flag and give an error, so "quit
        // now=1" ends nothing. A blank line gives neither JSON nor flag.
        bool quit, drain;
    } cases[] = {
        {"name", R"({"op":"name","result":""})", false, false},
        {"channels", R"({"op":"channels","result":[]})", false, false},
        {"execute",
         R"({"op":"execute","returned":false,"result":{"_command":"error","code":"not_implemented"}})",
         false, false},
        {"quit", "", true, false},
        {"drain", "", false, true},
        {"   ", "", false, false},
        {"quit now=1", R"({"error":"'quit' takes no arguments"})", false, false},
        {"drain timeout=5", R"({"error":"'drain' takes no arguments"})", false, false},
        {"reload", R"({"error":"unknown operation 'reload'"})", false, false},
        {"execute a=\"", R"({"error":"unterminated quote at column 11"})", false, false},
    };
    for (const Case &c : cases) {
        const vorn::ConsoleAnswer answer = vorn::run_console_line(&driver, c.line);
        EXPECT_EQ(answer.json, c.json) << c.line;
        EXPECT_EQ(answer.quit, c.quit) << c.line;
        EXPECT_EQ(answer.drain, c.drain) << c.line;
    }
}

// The host looks up the call-id before it calls the driver. An id that names no held call, the
// empty id included, gives unknown_call; leaving the key out gives missing_parameter. Each
// operation name goes through all three.
TEST(ConsoleDispatch, CallCommandsNeedACallTheHostHolds) {
    vorn::CapturingHost host;
    StubDriver driver;
    ASSERT_EQ(driver.init(), 0);
    // Each name, and each short name, of an operation on a call.
    const char *const call_operations[] = {
        "execute_call_answer",
        "answer",
        "execute_call_ringing",
        "ring",
        "execute_call_progress",
        "progress",
        "hangup",
        "execute_call_finished",
        "hold",
        "execute_call_hold",
        "resume",
        "dtmf",
        "execute_call_resume",
        "refuse",
        "execute_call_dtmf",
        "execute_call_failed",
    };
    // Makes the stub hold one call, so that the refusals below come from the wrong id and not from
    // an empty list of calls.
    vorn::run_console_line(&driver, "execute _command=incoming call-id=held");
    for (const std::string operation : call_operations) {
        EXPECT_EQ(
            vorn::run_console_line(&driver, operation + " call-id=other").json,
            R"({"op":")" + operation + R"(","result":{"_command":"error","code":"unknown_call"}})");
        EXPECT_EQ(
            vorn::run_console_line(&driver, operation + " call-id=").json,
            R"({"op":")" + operation + R"(","result":{"_command":"error","code":"unknown_call"}})");
        EXPECT_EQ(
            vorn::run_console_line(&driver, operation).json,
            R"({"op":")" + operation +
                R"(","result":{"_command":"error","code":"missing_parameter","parameter":"call-id"}})");
    }
    // The JSON alone does not show who refused the command; the missing log entry of the stub
    // does.
    EXPECT_FALSE(host.has_log("Stub has no call", "error")) << "the driver saw a command";

    // Held calls reach the driver, by either name; a call the driver ended is no longer held.
    EXPECT_EQ(vorn::run_console_line(&driver, "ring call-id=held").json,
              R"({"op":"ring","result":{"_command":"ok"}})");
    EXPECT_EQ(vorn::run_console_line(&driver, "execute_call_finished call-id=held").json,
              R"({"op":"execute_call_finished","result":{"_command":"ok"}})");
    EXPECT_EQ(vorn::run_console_line(&driver, "hangup call-id=held").json,
              R"({"op":"hangup","result":{"_command":"error","code":"unknown_call"}})");
    // Draining first lets the disposal of the ended call reach the driver; retiring then cuts the
    // driver off before it goes out of scope.
    host.drain();
    host.retire_driver(&driver);
}

TEST(ConsoleDispatch, CallsListsTheLiveCalls) {
    vorn::CapturingHost host;
    StubDriver driver;
    ASSERT_EQ(driver.init(), 0);
    EXPECT_EQ(vorn::run_console_line(&driver, "calls").json, R"({"op":"calls","result":[]})");
    EXPECT_EQ(vorn::run_console_line(&driver, R"(call to=1003@127.0.0.1 from="x\"y")").json,
              R"({"op":"call","result":{"_command":"ok","call-id":"out-1"}})");
    // The quotes make a full round trip: in\"1 in the line is parsed to the id in"1, and the list
    // further down has to escape it again.
    vorn::run_console_line(&driver, R"(execute _command=incoming call-id="in\"1" aor=1004)");
    vorn::run_console_line(&driver, R"(ring call-id="in\"1")");
    {
        // The map of calls belongs to the global lock. The scope ends before the next line is run,
        // which takes the lock for itself.
        VORN_GlobalLock lock;
        driver.calls["empty"] = nullptr;  // no call
    }
    // The calls are listed by id, so in"1 stands before out-1 although it was made later. The null
    // entry is left out, and dir appears twice: as a field of its own and among the properties.
    EXPECT_EQ(vorn::run_console_line(&driver, "calls").json,
              R"({"op":"calls","result":[)"
              R"({"call-id":"in\"1","status":"ringing","dir":"in","properties":{"aor":"1004",)"
              R"("dir":"in","from":"1004@127.0.0.1:5060","sdp":"true","tid":"1","to":"1002"}},)"
              R"({"call-id":"out-1","status":"start","dir":"out","properties":{"aor":"1003",)"
              R"("dir":"out","from":"x\"y","to":"1003@127.0.0.1"}}]})");
    EXPECT_EQ(vorn::run_console_line(&driver, "calls all=1").json,
              R"({"error":"'calls' takes no arguments"})");
    host.drain();
    host.retire_driver(&driver);
}

}  // namespace
