// vorn-host's console and its stopping, against the stub driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/host/base_folder.h"
#include "tests/support/child_process.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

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
};

class HostConsole : public testing::Test {
  protected:
    HostConsole() : base(STUB_DRIVER) { base.write("empty.xml", "<config/>"); }
    std::vector<std::string> arguments() {
        return {"--base", base.path, "--config", base.file("empty.xml")};
    }
    BaseFolder base;
};

std::optional<std::string> next_line(HostProcess &host) {
    return host.wait_output([](const std::string &) { return true; }, 10s);
}

// The driver operations that the stub leaves to the base class.
const char *const default_operations[] = {
    "execute_reload",        "execute_call_start",    "execute_call_answer", "execute_call_ringing",
    "execute_call_progress", "execute_call_finished", "execute_call_hold",   "execute_call_resume",
    "execute_call_dtmf",     "execute_call_failed",   "execute_can_call",
};

TEST_F(HostConsole, AnswersEachLineWithOneJsonLine) {
    HostProcess host(arguments());
    for (const Exchange &exchange : exchanges) {
        host.command("");  // blank lines get no answer
        host.command(exchange.line);
        EXPECT_EQ(next_line(host), exchange.answer) << exchange.line;
    }
    for (const std::string operation : default_operations) {
        host.command(operation + " call-id=1");
        EXPECT_EQ(next_line(host),
                  "{\"op\":\"" + operation +
                      "\",\"result\":{\"_command\":\"error\",\"code\":\"not_implemented\"}}");
    }
}

TEST_F(HostConsole, PrintsEventsAndCallEvents) {
    HostProcess host(arguments());
    host.command("execute _command=raise event=register text=\"caf\xC3\xA9 \xE9\"");
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        auto line = next_line(host);
        ASSERT_TRUE(line.has_value());
        lines.push_back(*line);
    }
    // The answer comes when the operation returns; the events when the host thread handles
    // them, so the order between the two kinds is open.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], R"({"call-event":"answered","call-id":"c1"})");
    EXPECT_EQ(lines[1], "{\"event\":{\"event\":\"register\",\"text\":\"caf\xC3\xA9 \\u00e9\"}}");
    EXPECT_EQ(lines[2], R"({"op":"execute","returned":true,"result":{}})");
}

TEST_F(HostConsole, QuitDestroysTheDriver) {
    HostProcess host(arguments());
    host.command("quit");
    EXPECT_EQ(host.wait_exit(10s), 0);
    EXPECT_TRUE(host.wait_log("info: Stub driver destroyed", 0ms));
}

TEST_F(HostConsole, EndOfInputDoesNotStopTheHost) {
    BackgroundProgram host({build_dir() + "/bin/vorn-host", "--base", base.path, "--config",
                            base.file("empty.xml")});  // its standard input is empty
    EXPECT_EQ(host.wait(1500ms), -1) << "vorn-host ended with its input";
}

// vorn-host with a console that stays open and its log in a file, so that it can be signalled.
class SignalledHost {
  public:
    explicit SignalledHost(const std::vector<std::string> &arguments) : log(arguments[1] + ".log") {
        std::vector<std::string> argv{build_dir() + "/bin/vorn-host"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        if (pipe(console) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, console[0], 0);
        posix_spawn_file_actions_addclose(&actions, console[1]);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(console[0]);
    }
    ~SignalledHost() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(console[1]);
        unlink(log.c_str());
    }
    bool wait_log(const std::string &text) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            if (read_file(log).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The exit status, or -1 when the host has not ended within the time-out.
    int wait_exit() {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }
    std::string log;
    pid_t pid = -1;
    int console[2] = {-1, -1};
};

TEST_F(HostConsole, StopsCleanlyOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM}) {
        SignalledHost host(arguments());
        ASSERT_GT(host.pid, 0);
        ASSERT_TRUE(host.wait_log("info: Stub driver ready"));
        kill(host.pid, signal);
        EXPECT_EQ(host.wait_exit(), 0) << "signal " << signal;
        EXPECT_TRUE(host.wait_log("info: Stub driver destroyed")) << "signal " << signal;
    }
}

}  // namespace
