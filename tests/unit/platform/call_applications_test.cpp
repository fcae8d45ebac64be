// vorn-host's call applications against the stub driver in this process: what the host does
// with incoming calls and with calls placed from the console, the bridge, and hanging up at
// quit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/vorn.h"
#include "platform/wav_file.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/unit/platform/application_host.h"

namespace {

using namespace std::chrono_literals;
using vorn::IncomingAction;
using vorn::IncomingSettings;
using namespace application_test;

// Feeds incoming calls to the host's call applications through console lines and checks what they
// do with them: ring, answer or refuse after delays, give the caller something to hear, record,
// and end what is left at quit. The results are read from the stub's log, the list of calls, the
// first sample heard and the files written. A test makes its own host, whose end stops the
// applications. Log lines come in their own time, so tests wait for those that must come and drain
// the events before they look for those that must not.
TEST(IncomingCall, RingsAndAnswersOrRefusesAfterItsDelays) {
    struct Case {
        const char *name;
        IncomingSettings settings;
        std::vector<std::string> steps;  // stub log lines, in this order
        const char *never;               // a stub log line that must not come
    } cases[] = {
        {"AnswerAtOnce", settings_of(IncomingAction::echo), {"Stub answered a"}, "Stub rang a"},
        {"RingThenAnswer",
         settings_of(IncomingAction::tone, 0ms, 40ms),
         {"Stub rang a", "Stub answered a"},
         ""},
        {"AnswerDueBeforeRinging",
         settings_of(IncomingAction::echo, 50ms, 10ms),
         {"Stub answered a"},
         "Stub rang a"},
        {"RejectAtOnce",
         settings_of(IncomingAction::reject, 0ms, 0ms, "decline"),
         {"Stub refused a: decline"},
         "Stub rang a"},
        {"RingThenReject",
         settings_of(IncomingAction::reject, 10ms, 40ms, "busy"),
         {"Stub rang a", "Stub refused a: busy"},
         "Stub answered a"},
    };
    // The ring delay comes before the answer delay in settings_of, and both count from the call's
    // arrival. In AnswerDueBeforeRinging the answer is due at 10 ms and the ringing at 50 ms, so
    // the call is answered without ever ringing.
    for (const Case &c : cases) {
        // A new host for each row, so the call id "a" can be used again and no log line of an
        // earlier row is found.
        Host host(c.settings);
        host.line("execute _command=incoming call-id=a");
        int previous = -1;
        for (const std::string &step : c.steps) {
            ASSERT_TRUE(host.wait(step)) << c.name << ": " << step;
            // position() gives the index of the line in the log, so a growing index proves the
            // order. Starting at -1 lets the first step stand at index 0.
            EXPECT_GT(host.position(step), previous) << c.name << ": " << step;
            previous = host.position(step);
        }
        host.host.drain();
        EXPECT_EQ(host.position(c.never), -1) << c.name;
    }
}

TEST(IncomingCall, WithoutActionItWaitsForTheConsole) {
    Host host(settings_of(IncomingAction::none));
    host.line("execute _command=incoming call-id=a");
    host.host.drain();
    // Status "start" shows that the call is still there and unanswered after its events were
    // handled.
    EXPECT_NE(host.line("calls").find(R"("call-id":"a","status":"start")"), std::string::npos);
    // The console can take the call itself, which would fail if the host had refused or ended it.
    EXPECT_EQ(host.line("answer call-id=a"), R"({"op":"answer","result":{"_command":"ok"}})");
    EXPECT_EQ(host.position("Stub rang a"), -1);
}

TEST(IncomingCall, CallsPlacedByTheHostGetNoApplication) {
    Host host(settings_of(IncomingAction::echo));
    EXPECT_EQ(host.line("call to=1002@127.0.0.1 from=1001"),
              R"({"op":"call","result":{"_command":"ok","call-id":"out-1"}})");
    host.host.drain();
    // Echo answers an incoming call at once, so an answer to out-1 would mean that the action had
    // been started for a call the host placed.
    EXPECT_EQ(host.position("Stub answered out-1"), -1);
}

TEST(OutgoingCall, PlaysAndRecordsAsTheOutgoingSettingsSay) {
    const sip_test::TempFolder scratch{"vorn-outgoing"};
    struct Case {
        const char *name;
        IncomingAction action;
        std::string heard;  // as above
        bool kept;          // a recording when the call ends
    } cases[] = {
        {"None", IncomingAction::none, "0", false},
        {"Echo", IncomingAction::echo, "1234", false},
        {"Tone", IncomingAction::tone, "0", false},
        {"Record", IncomingAction::record, "0", true},
    };
    for (const Case &c : cases) {
        Host host(settings_of(IncomingAction::echo), true, {c.action, scratch.path});
        EXPECT_EQ(host.line("call to=1002@127.0.0.1 from=1001"),
                  R"({"op":"call","result":{"_command":"ok","call-id":"out-1"}})");
        host.line("execute _command=remote call-id=out-1 event=answered");
        host.host.drain();
        host.line("execute _command=send-audio call-id=out-1 value=1234");
        EXPECT_EQ(host.heard("out-1"), c.heard) << c.name;
        host.line("execute _command=remote call-id=out-1 event=finished");
        if (c.kept) {
            EXPECT_TRUE(
                host.wait("Recording of call 'out-1' kept in '" + scratch.file("out-1.wav") + "'"))
                << c.name;
        }
        host.host.drain();
        EXPECT_EQ(std::filesystem::exists(scratch.file("out-1.wav")), c.kept) << c.name;
        // The host never answers what it placed.
        EXPECT_EQ(host.position("Stub answered out-1"), -1) << c.name;
        std::filesystem::remove(scratch.file("out-1.wav"));
    }
}

TEST(IncomingCall, WhatTheCallHears) {
    const sip_test::TempFolder scratch{"vorn-play"};
    const std::string &folder = scratch.path;
    std::string error;
    // The samples differ from silence and from the 1234 the caller sends, so hearing 321 can only
    // come from the start of the file.
    ASSERT_TRUE(vorn::write_wav(folder + "/hello.wav", {321, 322, 323}, &error)) << error;
    IncomingSettings play = settings_of(IncomingAction::play);
    play.file = folder + "/hello.wav";
    IncomingSettings gone = play;
    // Never written, so the call is answered with a file that can't be opened; the row expects
    // silence, not a refusal.
    gone.file = folder + "/removed.wav";
    struct Case {
        const char *name;
        IncomingSettings settings;
        std::string heard;  // the first sample of the first frame, after the caller said 1234
    } cases[] = {
        {"Echo", settings_of(IncomingAction::echo), "1234"},
        {"Tone", settings_of(IncomingAction::tone), "0"},  // a sine starts at 0
        {"Play", play, "321"},
        {"PlayWithoutItsFile", gone, "0"},
        {"Record", settings_of(IncomingAction::record), "0"},
    };
    for (const Case &c : cases) {
        Host host(c.settings);
        host.line("execute _command=incoming call-id=a");
        ASSERT_TRUE(host.wait("Stub answered a")) << c.name;
        host.line("execute _command=remote call-id=a event=answered");
        // Sent in every row, not just for echo: the other sources must not let the caller hear
        // itself.
        host.line("execute _command=send-audio call-id=a value=1234");
        EXPECT_EQ(host.heard("a"), c.heard) << c.name;
    }
}

TEST(IncomingCall, AnINVITEWithoutOfferIsRefused) {
    Host host(settings_of(IncomingAction::echo));
    host.line("execute _command=incoming call-id=a sdp=false");
    ASSERT_TRUE(host.wait("Stub refused a: not-acceptable"));
    // Looked up without waiting, so it relies on the warning being logged before the refusal that
    // was waited for above.
    EXPECT_TRUE(host.host.has_log("Cannot answer call 'a': cannot_get_sdp", "warn"));
}

// Records into the folder "calls" inside a temporary folder, while files() lists the whole
// temporary folder, so a recording that landed beside "calls" would show up too.
class Recording : public testing::Test {
  protected:
    Recording() {
        folder = root + "/calls";
        // Made before any host starts, and therefore part of every list files() gives, as
        // "/calls".
        std::filesystem::create_directory(folder);
        settings = settings_of(IncomingAction::record);
        settings.folder = folder;
    }

    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            // Cutting off the root leaves the slash in front, as in "/calls/late.wav".
            names.push_back(entry.path().string().substr(root.size()));
        }
        // A directory iterator gives its entries in no set order, so they are sorted to be
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    const sip_test::TempFolder scratch{"vorn-record"};
    // Refers to a member of `scratch`, so `scratch` has to stay declared before it. The hosts are
    // local to the tests and are gone before the folder is removed.
    const std::string &root = scratch.path;
    std::string folder;
    IncomingSettings settings;
};

TEST_F(Recording, EachAnsweredCallIsKeptUnderItsEncodedCallId) {
    Host host(settings);
    // The ids try out the encoding: dots and the slash in "../escape" become %2E%2E%2Fescape, a
    // single file name inside the folder, and ".hidden" becomes %2Ehidden, while the letters,
    // digit and hyphen of "plain-1" stay as they are.
    for (const char *call_id : {"plain-1", "../escape", ".hidden"}) {
        host.line(std::string("execute _command=incoming call-id=") + call_id);
        ASSERT_TRUE(host.wait(std::string("Stub answered ") + call_id));
        host.line(std::string("execute _command=remote event=answered call-id=") + call_id);
        // Two frames with different values, so the recording shows both that nothing was lost and
        // that the order was kept.
        host.line(std::string("execute _command=send-audio value=77 call-id=") + call_id);
        host.line(std::string("execute _command=send-audio value=78 call-id=") + call_id);
        host.line(std::string("execute _command=remote event=finished call-id=") + call_id);
    }
    // Refused and never answered: nothing to keep.
    host.line("execute _command=incoming call-id=no-offer sdp=false");
    ASSERT_TRUE(host.wait("Stub refused no-offer: not-acceptable"));
    // The call ".hidden" ended last, so its line is the one to wait for before the folder is read.
    ASSERT_TRUE(host.wait("Recording of call '.hidden' kept in '" + folder + "/%2Ehidden.wav'"));
    host.host.drain();

    // Sorted by bytes, "%" comes before the letters, which puts the two encoded names ahead of
    // plain-1. No file for "no-offer" may be in the list.
    EXPECT_EQ(files(), (std::vector<std::string>{"/calls", "/calls/%2E%2E%2Fescape.wav",
                                                 "/calls/%2Ehidden.wav", "/calls/plain-1.wav"}));
    std::vector<int16_t> samples;
    std::string error;
    ASSERT_TRUE(vorn::read_wav(folder + "/plain-1.wav", &samples, &error)) << error;
    // One send-audio is a frame of 160 samples, 20 ms at 8000 Hz, so the file holds 160 times 77,
    // then 160 times 78, and nothing before or after.
    std::vector<int16_t> expected(160, 77);
    expected.insert(expected.end(), 160, 78);
    EXPECT_EQ(samples, expected);
}

TEST_F(Recording, ACallStillUpAtQuitIsKept) {
    {
        // The block ends the host while the call is up. No "finished" event ever comes, so the
        // file can only be written by the host's stop, and it must be complete when the destructor
        // returns.
        Host host(settings);
        host.line("execute _command=incoming call-id=late");
        ASSERT_TRUE(host.wait("Stub answered late"));
        host.line("execute _command=remote call-id=late event=answered");
        host.line("execute _command=send-audio call-id=late value=5");
    }  // the host quits
    EXPECT_EQ(files(), (std::vector<std::string>{"/calls", "/calls/late.wav"}));
}

TEST(Stop, HangsUpEveryCallAndDropsTheStepsStillDue) {
    // Rings at once but answers only after the longest delay allowed, so the answers are still due
    // when stop() runs.
    Host host(settings_of(IncomingAction::echo, 0ms, vorn::max_incoming_delay));
    host.line("execute _command=incoming call-id=waiting");
    host.line("execute _command=incoming call-id=talking");
    ASSERT_TRUE(host.wait("Stub rang talking"));
    // Answered from the console ahead of its delay. Together with "waiting" and the call placed
    // below, stop() then meets an unanswered, an answered and an outgoing call.
    host.line("answer call-id=talking");
    host.line("execute _command=remote call-id=talking event=answered");
    host.line("call to=1003@127.0.0.1 from=1001");
    // The destructor of Host calls stop() again, so a second stop must do no harm.
    host.applications.stop(1s, 0ms);
    // A call that was never answered is refused with "service"; the other two are hung up. These
    // lines are checked without waiting, so they must be logged by the time stop() returns.
    EXPECT_TRUE(host.host.has_log("Stub refused waiting: service"));
    EXPECT_TRUE(host.host.has_log("Stub hung up talking"));
    EXPECT_TRUE(host.host.has_log("Stub hung up out-1"));
    EXPECT_EQ(host.line("calls"), R"({"op":"calls","result":[]})");
    // Events from now on start nothing.
    host.line("execute _command=incoming call-id=after");
    host.host.drain();
    // The answer that was due for "waiting" must have been dropped along with the call.
    EXPECT_EQ(host.position("Stub answered waiting"), -1);
    EXPECT_EQ(host.position("Stub rang after"), -1);
}

TEST(Stop, WaitsNoLongerThanItsBoundForCallsThatStay) {
    // A driver that keeps calls its hang-up should end: the base's default operations.
    class KeepingDriver : public VORN_Driver {
      public:
        ~KeepingDriver() = default;
    };
    // The host context keeps a reference to the applications, so they are made first and destroyed
    // last.
    vorn::CallApplications applications(settings_of(IncomingAction::none));
    ApplicationHost host(applications);
    KeepingDriver driver;
    {
        // The lock covers the change to the driver's calls and is released at the end of the
        // block, before attach() and stop() run.
        VORN_GlobalLock lock;
        driver.calls["stays"] = new VORN_Call(&driver, "stays");
    }
    applications.attach(&driver);
    const auto start = std::chrono::steady_clock::now();
    applications.stop(100ms, 0ms);
    // The bound given to stop() is 100 ms; the check allows the full 5 s of `timeout`, so a slow
    // machine passes and only a stop that hangs on the remaining call fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_TRUE(host.has_log("1 calls were still up when the host quit", "warn"));
    // The order the destructor of Host uses too: events are drained while the driver is still
    // known, then the driver is retired before it goes.
    host.drain();
    host.retire_driver(&driver);
}

TEST(Attach, EventsBeforeTheDriverIsKnownAreHandledOnAttach) {
    Host host(settings_of(IncomingAction::echo), false);
    host.line("execute _command=incoming call-id=early");
    host.host.drain();
    // Passing false kept the host from attaching the driver, so the event has been delivered but
    // nothing could act on it yet.
    EXPECT_EQ(host.position("Stub answered early"), -1);
    host.applications.attach(&host.driver);
    EXPECT_TRUE(host.wait("Stub answered early"));
}

TEST(Threads, CallsThatEndWhileTheirStepsAreDueAreLeftAlone) {
    // The console ends calls while the timer's thread rings and answers them; the host must
    // never hand the driver a command for a call that is gone (the fixture checks).
    Host host(settings_of(IncomingAction::echo, 1ms, 3ms));
    // Ringing is due after 1 ms and the answer after 3 ms, while two calls in three are ended
    // after 0 to 4 ms. So c5 ends at once, before it rings, and c4 ends after 4 ms, around or
    // after its answer.
    for (int i = 0; i < 60; ++i) {
        const std::string call_id = "c" + std::to_string(i);
        host.line("execute _command=incoming call-id=" + call_id);
        if (i % 3 != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
            host.line("execute _command=remote event=finished call-id=" + call_id);
        }
    }
    // The last call left up, as 57 divides by 3 while c58 and c59 are ended. Once it is answered,
    // the steps of the calls before it have had their time too.
    ASSERT_TRUE(host.wait("Stub answered c57"));
    // The check itself is in the destructor of Host, which expects no "Stub has no call" error in
    // the log.
    host.host.drain();
}

}  // namespace
