// vorn-host's dial plan against the stub driver in this process: the number an incoming call
// is for picks a service, the name of an agent is bridged to it, anything else is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/wav_file.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/unit/platform/application_host.h"

namespace {

using namespace application_test;

IncomingSettings dial_plan(const std::string &play_file, const std::string &folder) {
    IncomingSettings settings = settings_of(IncomingAction::dial_plan);
    settings.services = {
        {.number = "600", .action = IncomingAction::echo},
        {.number = "601", .action = IncomingAction::tone},
        {.number = "602", .action = IncomingAction::play, .file = play_file},
        {.number = "603", .action = IncomingAction::record, .folder = folder},
    };
    return settings;
}

TEST(DialPlan, TheNumberCalledPicksTheServiceTheAgentOrTheRefusal) {
    const sip_test::TempFolder scratch{"vorn-dial-plan"};
    std::string error;
    ASSERT_TRUE(vorn::write_wav(scratch.file("hello.wav"), {321, 322}, &error)) << error;
    Host host(dial_plan(scratch.file("hello.wav"), scratch.path));

    const struct {
        const char *to;
        std::string heard;  // the first sample heard after the caller said 1234
    } services[] = {
        {"600", "1234"},
        {"601", "0"},  // a sine starts at 0
        {"602", "321"},
        {"603", "0"},
    };
    for (const auto &c : services) {
        const std::string id = std::string("to-") + c.to;
        host.line("execute _command=incoming call-id=" + id + " to=" + c.to);
        ASSERT_TRUE(host.wait("Stub answered " + id)) << c.to;
        host.line("execute _command=remote event=answered call-id=" + id);
        host.line("execute _command=send-audio value=1234 call-id=" + id);
        EXPECT_EQ(host.heard(id), c.heard) << c.to;
    }
    // The recording service keeps its calls in its own folder.
    host.line("execute _command=remote event=finished call-id=to-603");
    EXPECT_TRUE(
        host.wait("Recording of call 'to-603' kept in '" + scratch.file("to-603.wav") + "'"));

    host.line("execute _command=incoming call-id=agent to=1002 aor=1001");
    EXPECT_TRUE(host.wait("Stub placed out-1 to 1002@127.0.0.1 from 1001"));
    // No agent of that name, or no name that can only stand for one.
    host.line("execute _command=incoming call-id=nobody to=nobody");
    EXPECT_TRUE(host.wait("Stub refused nobody: not-exists"));
    host.line("execute _command=incoming call-id=elsewhere to=1002@192.0.2.1");
    EXPECT_TRUE(host.wait("Stub refused elsewhere: not-exists"));
    EXPECT_EQ(host.position("Stub placed out-2 to 1002@192.0.2.1@127.0.0.1 from 1001"), -1);
}

}  // namespace
