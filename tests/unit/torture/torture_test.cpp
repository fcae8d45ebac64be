// Odd and broken datagrams (tests/fixtures/torture, one file each) sent on the wire to a driver
// started as a host starts it, its event loop dispatching: each is answered with the status
// of the table, dropped, or raises its event, and the driver keeps working.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/unit/driver/driver_config.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

using namespace std::chrono_literals;

// Sends each fixture from its row's address to one running driver and compares what comes back,
// and what the host is told, with the row. The driver is shared by the whole table, so whatever
// one datagram leaves behind is still there for the next. After the table, the fixture folder is
// checked against it, and a plain OPTIONS shows that the driver still answers.
const char *const gateway = "127.0.0.3";   // the trusted agent: its requests are admitted
const char *const stranger = "127.0.0.5";  // nobody's: its requests are challenged

// The event and the answer are checked independently, and text is looked at only in rows that also
// name an event. Rows that stop after the event leave text null, which skips that check.
struct Torture {
    const char *file;    // tests/fixtures/torture/<file>.sip
    const char *from;    // the sender's address
    int status;          // the final answer; 0: dropped, nothing comes back
    const char *reason;  // the answer's reason phrase when it says what was wrong, else null
    const char *event;   // the event raised, or null
    const char *text = nullptr;  // a chat event's "text", when it has one
};

const char *const chat = "chatmessage-incoming-received";

// Each file in the fixture folder needs a row here, or the test fails at its end. The stranger's
// INVITE expects 407: it has to be parsed well enough to be challenged, not refused as malformed.
// The text of non-utf8-body is expected byte for byte, while nul-in-body expects just the part
// named before.
const Torture cases[] = {
    // Odd but valid: taken as any request.
    {"folded-headers", gateway, 200, nullptr, chat, "folded"},
    {"compact-forms", gateway, 200, nullptr, nullptr},
    {"escaped-request-uri", gateway, 200, nullptr, nullptr},
    {"escaped-from-user", gateway, 200, nullptr, chat, "escaped"},
    {"unknown-scheme-request-uri", gateway, 200, nullptr, nullptr},
    {"unknown-scheme-to", gateway, 200, nullptr, nullptr},
    {"max-forwards-zero", gateway, 200, nullptr, nullptr},
    {"unknown-method", gateway, 501, nullptr, nullptr},
    {"lower-case-method", gateway, 501, nullptr, nullptr},
    {"seventy-vias", gateway, 200, nullptr, nullptr},
    {"long-header-values", gateway, 200, nullptr, nullptr},
    {"very-long-header", gateway, 200, nullptr, nullptr},
    {"non-utf8-display-name", gateway, 200, nullptr, chat, "hello"},
    {"non-utf8-body", gateway, 200, nullptr, chat, "caf\xe9 \xff\xfe\x80!"},
    {"nul-in-body", gateway, 200, nullptr, chat, "before"},
    {"garbage-after-body", gateway, 200, nullptr, chat, "hello"},
    {"no-content-length", gateway, 200, nullptr, chat, "no length given"},
    {"lf-line-ends", gateway, 200, nullptr, nullptr},
    {"spaces-around-colons", gateway, 200, nullptr, nullptr},
    {"mixed-case-names", gateway, 200, nullptr, nullptr},
    {"register-many-contacts", gateway, 200, nullptr, "register"},
    {"register-empty-user", gateway, 200, nullptr, "register"},
    {"register-wildcard", gateway, 200, nullptr, "register"},
    {"via-maddr-and-rport", gateway, 200, nullptr, nullptr},
    {"unknown-via-transport", gateway, 200, nullptr, nullptr},
    {"invite-escaped-and-folded", stranger, 407, nullptr, nullptr},
    // Broken, but with what an answer needs: refused, saying why.
    {"negative-content-length", gateway, 400, "Bad Content-Length", nullptr},
    {"huge-content-length", gateway, 400, "Body shorter than Content-Length", nullptr},
    {"body-shorter-than-length", gateway, 400, "Body shorter than Content-Length", nullptr},
    {"missing-empty-line", gateway, 400, "Missing empty line after the headers", nullptr},
    {"two-call-ids", gateway, 400, "Duplicate Call-ID header", nullptr},
    {"two-cseqs", gateway, 400, "Duplicate CSeq header", nullptr},
    {"from-and-compact-from", gateway, 400, "Duplicate From header", nullptr},
    {"two-content-lengths", gateway, 400, "Duplicate Content-Length header", nullptr},
    {"two-max-forwards", gateway, 400, "Duplicate Max-Forwards header", nullptr},
    {"nul-in-header-value", gateway, 400, "NUL byte in Subject header", nullptr},
    {"cseq-above-32-bits", gateway, 400, "Bad CSeq number", nullptr},
    {"cseq-negative", gateway, 400, "Bad CSeq number", nullptr},
    {"cseq-method-mismatch", gateway, 400, "CSeq method does not match the request", nullptr},
    {"sip-version-7", gateway, 505, "Version Not Supported", nullptr},
    {"unreadable-contact", gateway, 400, "Malformed Contact header", nullptr},
    // Nothing to answer with, or nothing to answer: dropped.
    {"no-via", gateway, 0, nullptr, nullptr},
    {"no-call-id", gateway, 0, nullptr, nullptr},
    {"nul-in-call-id", gateway, 0, nullptr, nullptr},
    {"no-sip-version", gateway, 0, nullptr, nullptr},
    {"ack-with-two-call-ids", gateway, 0, nullptr, nullptr},
    {"stray-response", gateway, 0, nullptr, nullptr},
    {"stray-ringing", gateway, 0, nullptr, nullptr},
    {"http-request", gateway, 0, nullptr, nullptr},
    {"binary-garbage", gateway, 0, nullptr, nullptr},
};

// Binary mode keeps line ends and NUL bytes as they are in the file, which several fixtures depend
// on. A file that cannot be opened gives an empty string, and the caller treats that as a failure.
std::string read_datagram(const std::string &name) {
    const std::string path =
        std::string(VORN_SOURCE_DIR) + "/tests/fixtures/torture/" + name + ".sip";
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first final answer within `timeout`; provisional ones are passed over.
sip_test::Received final_answer(sip_test::SipPeer &peer, std::chrono::milliseconds timeout) {
    // Waiting in slices of 100 ms lets the loop pass over a provisional response and go on
    // listening. The deadline is tested between slices, so the last one may run a little past the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        sip_test::Received answer = peer.wait_for_any(100ms);
        // The status is read only once the message is known to be a response; a request sent by
        // the driver is passed over like a 1xx.
        if (answer && MSG_IS_RESPONSE(answer.message.get()) && answer->status_code >= 200) {
            return answer;
        }
    }
    // An empty Received tests as false, which is how callers see that no final answer came.
    return {};
}

}  // namespace

TEST(Torture, EachDatagramIsAnsweredDroppedOrRaisesItsEvent) {
    // Declared first and so destroyed last: the registry file's folder outlives the host and the
    // driver.
    const sip_test::TempFolder folder{"vorn-torture"};
    const int port = free_udp_port();
    // The gateway is admitted by its ip, and alice is known by a password. No agent has the
    // stranger's address, which is why its INVITE is challenged.
    vorn::CapturingHost host(
        driver_config(std::to_string(port), "<realm>vorn</realm>",
                      "<registry><file>" + folder.path + "/registry.xml</file></registry><agents>" +
                          agent_item("gw", {{"auth-mode", "trusted"}, {"ip", gateway}}) +
                          agent_item("alice", {{"password", "secret"}}) + "</agents>"));
    VORN_Driver_SIP driver;
    ASSERT_EQ(driver.init(), 0);

    for (const Torture &c : cases) {
        const std::string datagram = read_datagram(c.file);
        ASSERT_FALSE(datagram.empty()) << c.file;
        // A new peer for each row, bound to the row's address, because the driver decides by the
        // sender's ip whether to admit or challenge.
        sip_test::SipPeer sender(c.from);
        sender.target(port);
        host.drain();
        // Counted after a drain, so that events of earlier rows are in the baseline and not
        // charged to this one.
        const size_t events_before = host.events().size();
        sender.send(datagram);
        if (c.status != 0) {
            const sip_test::Received answer = final_answer(sender, 5s);
            // A missing answer ends the whole test, since the lines below read it. A wrong status
            // or reason is merely recorded, and the remaining rows still run.
            ASSERT_TRUE(answer) << c.file << ": no answer";
            EXPECT_EQ(answer->status_code, c.status) << c.file;
            if (c.reason != nullptr) {
                EXPECT_STREQ(answer->reason_phrase, c.reason) << c.file;
            }
        } else {
            // Silence can only be shown by waiting, so each dropped row costs the full 300 ms,
            // about 2.7 s for the nine of them. The 5 s above is just an upper limit and ends as
            // soon as the answer comes.
            EXPECT_FALSE(final_answer(sender, 300ms)) << c.file << ": answered";
        }
        if (c.event != nullptr) {
            const auto event = host.wait_event(c.event, 5s);
            ASSERT_TRUE(event.has_value()) << c.file << ": no " << c.event;
            if (c.text != nullptr) {
                // A chat event without a "text" entry compares as an empty string, so it fails
                // with the file's name instead of throwing from at().
                EXPECT_EQ(event->count("text") > 0 ? event->at("text") : "", c.text) << c.file;
            }
        }
        host.drain();
        // Comparing the total also catches what wait_event cannot: a second event from one
        // datagram, or one from a row that should raise none. With 12 events before, a chat row
        // must end at 13 and a dropped one at 12.
        EXPECT_EQ(host.events().size(), events_before + (c.event != nullptr ? 1 : 0)) << c.file;
    }

    // Every fixture is in the table, and the driver still answers after all of them.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(VORN_SOURCE_DIR) +
                                                                 "/tests/fixtures/torture")) {
        bool listed = false;
        for (const Torture &c : cases) {
            // The table names files without their extension, so "no-via" matches no-via.sip.
            // Whatever else lies in the folder, a note or a subfolder, counts as unlisted too.
            listed = listed || entry.path().filename() == std::string(c.file) + ".sip";
        }
        EXPECT_TRUE(listed) << entry.path() << " has no expected outcome";
        ++files;
    }
    // With an empty folder the loop above would check nothing and pass.
    EXPECT_GT(files, 0u);
    // The probe uses the gateway's address so that it is admitted; from the stranger's it would
    // risk a challenge in place of the 200.
    sip_test::SipPeer probe(gateway);
    probe.target(port);
    // The Via comes from the probe itself, so the response finds its way back to the probe's own
    // port.
    probe.send("OPTIONS sip:service@127.0.0.1 SIP/2.0\r\nVia: " + probe.via() +
               "\r\nFrom: <sip:gw@127.0.0.3>;tag=p\r\nTo: <sip:service@127.0.0.1>\r\n"
               "Call-ID: probe@torture\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    const sip_test::Received answer = final_answer(probe, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_code, 200);
}
