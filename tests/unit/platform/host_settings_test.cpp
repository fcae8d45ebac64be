// vorn-host's own configuration section, <host>: what it does with an incoming call and with
// one placed from the console, and how long a graceful stop waits for the calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/xml_config.h"
#include "platform/vorn_host/default_config.h"
#include "platform/vorn_host/host_settings.h"
#include "platform/wav_file.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorn::IncomingAction;

// A scratch folder with a playable WAV file, a file that is not one, and a read-only folder.
class HostSection : public testing::Test {
  protected:
    // Runs anew before each test, after the members below it are ready, so the files can be made
    // through the scratch folder already.
    HostSection() {
        std::string error;
        vorn::write_wav(scratch.file("hello.wav"), {1, 2, 3}, &error);
        scratch.write("notes.txt", "not audio");
        // Mode 0500 lets the owner list and enter the folder but not write into it, which is what
        // the refusal of a recording folder without write permission needs.
        mkdir(scratch.file("locked").c_str(), 0500);
    }

    // The section read from a configuration holding `incoming` as <host><incoming>.
    bool read(const std::string &incoming, vorn::IncomingSettings *settings, std::string *error) {
        // An empty text still gives an <incoming> element, only without children, so it is not the
        // case of a section left out.
        return read_host("<incoming>" + incoming + "</incoming>", settings, error);
    }
    // The same with `host` as the whole of <host>.
    bool read_host(const std::string &host, vorn::IncomingSettings *settings, std::string *error) {
        std::string xml = "<config><sip><port>5060</port></sip><host>" + host + "</host></config>";
        // Each '@' is replaced, wherever it stands, so a text compared with the result has to be
        // expanded the same way: "@/hello.wav" becomes the folder's path followed by "/hello.wav".
        // The search starts over from the front each time and ends only because the path itself
        // holds no '@'.
        for (size_t at; (at = xml.find('@')) != std::string::npos;) {
            xml.replace(at, 1, folder);
        }
        XMLConfig config;
        // An EXPECT, since the fatal ASSERT macros return without a value and do not compile in a
        // function returning bool.
        EXPECT_EQ(config.load(scratch.write("host.xml", xml)), 0) << xml;
        return vorn::read_incoming_settings(config, settings, error);
    }

    // Has to stay above the reference below: members are initialized in the order of their
    // declaration, and the reference is bound to a part of this one.
    const sip_test::TempFolder scratch{"vorn-host-section"};
    const std::string &folder = scratch.path;
};

// Each row is the content of <incoming> with the values it must give. The rows also hold the
// edges: an empty section means none, an empty delay is 0, leading zeros are allowed (007 is 7
// ms), and 600000 is still accepted.
TEST_F(HostSection, ReadsEachActionWithWhatItNeeds) {
    struct Case {
        std::string incoming;
        IncomingAction action;
        std::chrono::milliseconds ring, answer;
        std::string file, folder, reason;  // "@" stands for the scratch folder
    } cases[] = {
        {"", IncomingAction::none, 0ms, 0ms, "", "", ""},
        {"<action>none</action>", IncomingAction::none, 0ms, 0ms, "", "", ""},
        {"<action>echo</action>", IncomingAction::echo, 0ms, 0ms, "", "", ""},
        {"<action>tone</action><ring-delay>250</ring-delay><answer-delay>3000</answer-delay>",
         IncomingAction::tone, 250ms, 3000ms, "", "", ""},
        {"<action>play</action><file>@/hello.wav</file>", IncomingAction::play, 0ms, 0ms,
         "@/hello.wav", "", ""},
        {"<action>record</action><folder>@</folder>", IncomingAction::record, 0ms, 0ms, "", "@",
         ""},
        {"<action>bridge</action>", IncomingAction::bridge, 0ms, 0ms, "", "", ""},
        {"<action>reject</action><reason>not-acceptable</reason><answer-delay>600000"
         "</answer-delay>",
         IncomingAction::reject, 0ms, 600000ms, "", "", "not-acceptable"},
        {"<action>echo</action><ring-delay></ring-delay><answer-delay>007</answer-delay>",
         IncomingAction::echo, 0ms, 7ms, "", "", ""},
    };
    // Expands a leading '@' only, which is enough for the paths in this table: "@" alone gives the
    // folder itself. The test for an empty text comes first, so that text[0] is looked at only
    // where there is a character.
    const auto expand = [&](std::string text) {
        return text.empty() || text[0] != '@' ? text : folder + text.substr(1);
    };
    for (const Case &c : cases) {
        // New for each row, so that a value left by the row before cannot make this one pass.
        vorn::IncomingSettings settings;
        std::string error;
        // Ends the test at the first row that is not read, as the comparisons after it would say
        // nothing about settings that were never filled.
        ASSERT_TRUE(read(c.incoming, &settings, &error)) << c.incoming << ": " << error;
        EXPECT_EQ(settings.action, c.action) << c.incoming;
        EXPECT_EQ(settings.ring_delay, c.ring) << c.incoming;
        EXPECT_EQ(settings.answer_delay, c.answer) << c.incoming;
        // A file or folder is compared only where the row names one, so this test does not fix
        // what they hold for the other actions. The reason is compared for each row and must be
        // empty unless the call is rejected.
        if (!c.file.empty()) {
            EXPECT_EQ(settings.file, expand(c.file)) << c.incoming;
        }
        if (!c.folder.empty()) {
            EXPECT_EQ(settings.folder, expand(c.folder)) << c.incoming;
        }
        EXPECT_EQ(settings.reason, c.reason) << c.incoming;
    }
}

// The same ten reasons stand in the refusal message expected by the next test, in the same order;
// a reason added to the reader has to be added in both places.
TEST_F(HostSection, EveryRefusalReasonOfTheDriverIsAccepted) {
    for (const char *reason :
         {"service", "circuit-busy", "forbidden", "unavailable", "busy", "credit", "decline",
          "not-exists", "bad-gateway", "not-acceptable"}) {
        vorn::IncomingSettings settings;
        std::string error;
        EXPECT_TRUE(read(std::string("<action>reject</action><reason>") + reason + "</reason>",
                         &settings, &error))
            << reason << ": " << error;
        EXPECT_EQ(settings.reason, reason);
    }
}

// A refusal has three parts, checked for each row: the reader returns false, the error starts with
// the path of the element at fault, and the settings stay as they were. The rows cover letter
// case, a leading space, one step outside either end of the range, a number too large for 64 bits,
// and a unit after the digits.
TEST_F(HostSection, RefusesWhatItCannotDoAndSaysWhy) {
    struct Case {
        std::string incoming, error;  // "@" in the error stands for the scratch folder
    };
    // A vector and not an array, because one more row may be added below.
    std::vector<Case> cases = {
        {"<action>Echo</action>",
         "host.incoming.action: 'Echo' is none of none, echo, tone, play, record, bridge, reject, "
         "dial-plan"},
        {"<action> echo</action>", "host.incoming.action: ' echo' is none of"},
        {"<action>echo</action><ring-delay>-1</ring-delay>",
         "host.incoming.ring-delay: '-1' is not a number of milliseconds from 0 to 600000"},
        {"<action>echo</action><answer-delay>600001</answer-delay>",
         "host.incoming.answer-delay: '600001' is not a number"},
        {"<action>echo</action><answer-delay>99999999999999999999</answer-delay>",
         "host.incoming.answer-delay: '99999999999999999999' is not a number"},
        {"<action>echo</action><answer-delay>1s</answer-delay>",
         "host.incoming.answer-delay: '1s' is not a number"},
        {"<action>play</action>", "host.incoming.file: a file is needed to play"},
        {"<action>play</action><file>@/missing.wav</file>",
         "host.incoming.file: @/missing.wav: No such file or directory"},
        {"<action>play</action><file>@/notes.txt</file>",
         "host.incoming.file: @/notes.txt: not a WAV file"},
        {"<action>record</action>", "host.incoming.folder: '': a folder is needed to record"},
        {"<action>record</action><folder>@/missing</folder>",
         "host.incoming.folder: '@/missing': No such file or directory"},
        {"<action>record</action><folder>@/hello.wav</folder>",
         "host.incoming.folder: '@/hello.wav': not a directory"},
        {"<action>reject</action>",
         "host.incoming.reason: '' is none of service, circuit-busy, forbidden, unavailable, "
         "busy, credit, decline, not-exists, bad-gateway, not-acceptable"},
        {"<action>reject</action><reason>Busy</reason>", "host.incoming.reason: 'Busy' is none"},
    };
    // The row belongs here only where writing is really denied; elsewhere the folder would do for
    // recording and no refusal would come.
    if (access((folder + "/locked").c_str(), W_OK) != 0) {  // root may write anywhere
        cases.push_back({"<action>record</action><folder>@/locked</folder>",
                         "host.incoming.folder: '@/locked': Permission denied"});
    }
    for (const Case &c : cases) {
        vorn::IncomingSettings settings;
        // A text that no row supplies, set before the call, so that a reader storing the reason
        // before it has accepted the section is noticed.
        settings.reason = "untouched";
        std::string error;
        EXPECT_FALSE(read(c.incoming, &settings, &error)) << c.incoming;
        std::string expected = c.error;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) {
            expected.replace(at, 1, folder);
        }
        // Only the beginning is compared, so a row may stop early, as "' echo' is none of" does.
        // An error shorter than expected is taken whole by substr and then fails the comparison.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << c.incoming;
        EXPECT_EQ(settings.reason, "untouched") << "a refused section changes nothing";
    }
}

// A missing element and an empty one both give the default, while 0 is a value of its own. The
// upper end, 86400000 ms or 24 hours, is accepted and one millisecond more is refused.
TEST_F(HostSection, ReadsHowLongAGracefulStopWaits) {
    struct Case {
        std::string value;  // the text of <drain-timeout>; none for "-"
        bool read;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"-", true, vorn::default_drain_timeout},
        {"", true, vorn::default_drain_timeout},
        {"0", true, 0ms},
        {"86400000", true, 86400000ms},
        {"86400001", false, 0ms},
        {"30s", false, 0ms},
    };
    for (const Case &c : cases) {
        // "-" leaves the element out altogether, whereas an empty value writes an element without
        // text; the two reach the reader as different documents.
        const std::string element =
            c.value == "-" ? "" : "<drain-timeout>" + c.value + "</drain-timeout>";
        XMLConfig config;
        ASSERT_EQ(config.load(
                      scratch.write("drain.xml", "<config><host>" + element + "</host></config>")),
                  0);
        // Starts outside the accepted range, so a reader that returns true without storing a
        // timeout fails the row that expects 0 as well.
        std::chrono::milliseconds timeout{-1};
        std::string error;
        EXPECT_EQ(vorn::read_drain_timeout(config, &timeout, &error), c.read) << c.value;
        if (c.read) {
            EXPECT_EQ(timeout, c.timeout) << c.value;
        } else {
            EXPECT_EQ(error, "host.drain-timeout: '" + c.value +
                                 "' is not a number of milliseconds from 0 to 86400000");
        }
    }
}

TEST_F(HostSection, ReadsTheDialPlansServicesAndTheChatRelay) {
    vorn::IncomingSettings settings;
    std::string error;
    // Item 602 names a file that does not exist and the section is still accepted: an item
    // switched off is not checked. The item without a number ends the list, so 604 after it is not
    // read, although it is complete.
    ASSERT_TRUE(
        read_host("<incoming><action>dial-plan</action></incoming><services>"
                  "<item><number>600</number><action>echo</action></item>"
                  "<item><enabled>false</enabled><number>602</number><action>play"
                  "</action><file>@/missing.wav</file></item>"
                  "<item><number>*7.a</number><action>play</action>"
                  "<file>@/hello.wav</file></item>"
                  "<item><number>603</number><action>record</action><folder>@</folder>"
                  "</item><item><action>tone</action></item>"
                  "<item><number>604</number><action>tone</action></item></services>"
                  "<chat><relay>true</relay></chat>",
                  &settings, &error))
        << error;
    EXPECT_EQ(settings.action, IncomingAction::dial_plan);
    EXPECT_TRUE(settings.chat_relay);
    // Switched off, or beyond the first item without a number: not in the plan.
    ASSERT_EQ(settings.services.size(), 3u);
    EXPECT_EQ(settings.service("600")->action, IncomingAction::echo);
    EXPECT_EQ(settings.service("*7.a")->file, folder + "/hello.wav");
    EXPECT_EQ(settings.service("603")->folder, folder);
    // "60" is the beginning of 600 and "" is the beginning of them all; neither is found, since a
    // number has to match as a whole.
    for (const char *absent : {"602", "604", "60", ""}) {
        EXPECT_EQ(settings.service(absent), nullptr) << absent;
    }

    // Reads into the settings filled above on purpose: a successful read replaces what was there,
    // so the three services and the relay flag must be gone. It also shows that <incoming> and
    // <services> may be left out.
    ASSERT_TRUE(read_host("<chat><relay>TRUE</relay></chat>", &settings, &error)) << error;
    EXPECT_FALSE(settings.chat_relay) << "flags are on for \"true\" only";
    EXPECT_TRUE(settings.services.empty());
}

// Items are counted from 0, and of two equal numbers the later is blamed: the second 600 is
// reported as item[1]. A service has to name its action, where an empty <incoming> simply means
// none, and it may choose among four only.
TEST_F(HostSection, RefusesAServiceItCannotRunAndSaysWhy) {
    const struct {
        std::string items, error;  // "@" in the error stands for the scratch folder
    } cases[] = {
        {"<item><number>600</number></item>",
         "host.services.item[0].action: '' is none of echo, tone, play, record"},
        {"<item><number>600</number><action>bridge</action></item>",
         "host.services.item[0].action: 'bridge' is none of echo, tone, play, record"},
        {"<item><number>6 00</number><action>echo</action></item>",
         "host.services.item[0].number: '6 00' is no plain user name"},
        {"<item><number>600@example.org</number><action>echo</action></item>",
         "host.services.item[0].number: '600@example.org' is no plain user name"},
        {"<item><number>600</number><action>echo</action></item>"
         "<item><number>600</number><action>tone</action></item>",
         "host.services.item[1].number: '600' comes twice"},
        {"<item><number>602</number><action>play</action></item>",
         "host.services.item[0].file: a file is needed to play"},
        {"<item><number>602</number><action>play</action><file>@/notes.txt</file></item>",
         "host.services.item[0].file: @/notes.txt: not a WAV file"},
        {"<item><number>603</number><action>record</action><folder>@/missing</folder></item>",
         "host.services.item[0].folder: '@/missing': No such file or directory"},
    };
    for (const auto &c : cases) {
        vorn::IncomingSettings settings;
        std::string error;
        EXPECT_FALSE(read_host(
            "<incoming><action>dial-plan</action></incoming><services>" + c.items + "</services>",
            &settings, &error))
            << c.items;
        std::string expected = c.error;
        // One replacement is enough, as no expected error here has more than one '@'.
        if (const size_t at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, folder);
        }
        // The whole message is compared, not just its beginning, so these rows have to be written
        // out in full.
        EXPECT_EQ(error, expected) << c.items;
    }
}

// The section offers fewer actions than <incoming>, but checks a recording folder with the same
// messages, under host.outgoing.
TEST_F(HostSection, ReadsWhatCallsPlacedFromTheConsoleDo) {
    struct Case {
        std::string outgoing;  // "@" stands for the scratch folder
        bool read;
        // Compared only for rows that are read; in the refused ones it is a filler.
        IncomingAction action;
        // The folder expected after a successful read, otherwise the beginning of the error.
        std::string folder_or_error;
    } cases[] = {
        {"", true, IncomingAction::none, ""},
        {"<action>echo</action>", true, IncomingAction::echo, ""},
        {"<action>tone</action>", true, IncomingAction::tone, ""},
        {"<action>record</action><folder>@</folder>", true, IncomingAction::record, "@"},
        {"<action>record</action>", false, IncomingAction::none,
         "host.outgoing.folder: '': a folder is needed to record"},
        {"<action>record</action><folder>@/hello.wav</folder>", false, IncomingAction::none,
         "host.outgoing.folder: '@/hello.wav': not a directory"},
        // What only an incoming call can do.
        {"<action>bridge</action>", false, IncomingAction::none,
         "host.outgoing.action: 'bridge' is none of none, echo, tone, record"},
        {"<action>play</action>", false, IncomingAction::none,
         "host.outgoing.action: 'play' is none of"},
        {"<action>Echo</action>", false, IncomingAction::none,
         "host.outgoing.action: 'Echo' is none of"},
    };
    for (const Case &c : cases) {
        std::string xml = "<config><host><outgoing>" + c.outgoing + "</outgoing></host></config>";
        std::string expected = c.folder_or_error;
        // The configuration and the expected text are expanded together, so that both name the
        // same path.
        for (std::string *text : {&xml, &expected}) {
            for (size_t at; (at = text->find('@')) != std::string::npos;) {
                text->replace(at, 1, folder);
            }
        }
        XMLConfig config;
        ASSERT_EQ(config.load(scratch.write("outgoing.xml", xml)), 0) << xml;
        vorn::OutgoingSettings settings;
        // Serves both outcomes. A refused section must leave it alone, while an accepted one
        // without a folder, such as echo, must overwrite it with an empty text.
        settings.folder = "untouched";
        std::string error;
        EXPECT_EQ(vorn::read_outgoing_settings(config, &settings, &error), c.read) << c.outgoing;
        if (c.read) {
            EXPECT_EQ(settings.action, c.action) << c.outgoing;
            EXPECT_EQ(settings.folder, expected) << c.outgoing;
        } else {
            EXPECT_EQ(error.substr(0, expected.size()), expected) << c.outgoing;
            EXPECT_EQ(settings.folder, "untouched") << "a refused section changes nothing";
        }
    }
}

TEST(HostSectionDefault, TheBuiltInConfigurationRoutesByItsDialPlan) {
    const sip_test::TempFolder scratch{"vorn-host-section"};
    // Made before the configuration is read, because a recording service whose folder is missing
    // would have the whole section refused.
    std::filesystem::create_directory(scratch.file("recordings"));
    XMLConfig config;
    ASSERT_EQ(config.load(scratch.write(
                  "default.xml", vorn::default_config_text(scratch.path, {{"1001", "secret"}}))),
              0);
    vorn::IncomingSettings settings;
    std::string error;
    ASSERT_TRUE(vorn::read_incoming_settings(config, &settings, &error)) << error;
    EXPECT_EQ(settings.action, IncomingAction::dial_plan);
    EXPECT_EQ(settings.answer_delay, 0ms);
    EXPECT_TRUE(settings.chat_relay);
    // Counts the built-in services, so adding one to the default configuration means changing this
    // number too.
    ASSERT_EQ(settings.services.size(), 3u);
    EXPECT_EQ(settings.service("600")->action, IncomingAction::echo);
    EXPECT_EQ(settings.service("601")->action, IncomingAction::tone);
    EXPECT_EQ(settings.service("603")->folder, scratch.file("recordings"));
}

}  // namespace
