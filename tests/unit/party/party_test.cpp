// The party accessors: header text and parsed messages to call ids and caller identities.
#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"

namespace {

using sip_test::MessagePtr;
using sip_test::parse_message;

class PartyAccessors : public ::testing::Test {
  protected:
    // The agent alice, trusted at 192.0.2.7; `bound` gives her one binding there.
    void add_alice(bool bound) {
        sip_aor_entry_t alice;
        alice.username = "alice";
        alice.auth_mode = "trusted";
        alice.ip = "192.0.2.7";
        if (bound) {
            alice.contacts["alice"].username = "alice";
            alice.contacts["alice"].ip = "192.0.2.7";
        }
        driver.aor_table["alice"] = alice;
        driver.sip_index_registry();
    }

    // Parsed text has no socket behind it, so `via_host` stands for the address the message came
    // from. It is passed apart from `from`, which may name any user or host.
    static MessagePtr invite_from(const std::string &via_host, const std::string &from) {
        return parse_message("INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via_host +
                             ":5060;branch=z9hG4bKparty\r\nFrom: " + from +
                             "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: 1\r\n"
                             "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    }

    // Declared before the driver, so it is constructed first and destroyed last.
    vorn::CapturingHost host;
    VORN_Driver_SIP driver;
};

TEST_F(PartyAccessors, ReadHeaderText) {
    const struct {
        const char *text;
        // Written as user@host:port with 5060 filled in when the text has no port. Without a user,
        // or with an empty one, the "@" goes too. After a "$" host even a written port is dropped:
        // "<sip:$alice:5070>" gives "$alice".
        const char *uri;
        const char *username;
        const char *displayname;
    } cases[] = {
        {"\"Bob\" <sip:1001@192.0.2.7>;tag=1", "1001@192.0.2.7:5060", "1001", "Bob"},
        {"<sip:1001@192.0.2.7:5070>", "1001@192.0.2.7:5070", "1001", ""},
        {"sip:1001@192.0.2.7", "1001@192.0.2.7:5060", "1001", ""},
        {"Bob Smith <sip:1001@192.0.2.7>", "1001@192.0.2.7:5060", "1001", "Bob Smith"},
        // Only the surrounding quotes go; escaped quotes and backslashes stay as written.
        {"\"Bo\\\"b \\\\x\" <sip:1001@192.0.2.7>", "1001@192.0.2.7:5060", "1001", "Bo\\\"b \\\\x"},
        {"\"\" <sip:1001@192.0.2.7>", "1001@192.0.2.7:5060", "1001", ""},
        // A "$" host names an agent: no port is written.
        {"sip:1001@$alice", "1001@$alice", "1001", ""},
        {"<sip:$alice:5070>", "$alice", "", ""},
        {"<sip:192.0.2.7>", "192.0.2.7:5060", "", ""},
        {"<sip:@192.0.2.7>", "192.0.2.7:5060", "", ""},
        {"garbage", "", "", ""},
        {"\"unterminated <sip:1001@192.0.2.7>", "", "", ""},
        {"", "", "", ""},
        {"*", "", "", ""},
    };
    // All three accessors read the same text, so a row that does not parse, such as "garbage" or
    // the unterminated quote, must give an empty string from each of them.
    for (const auto &c : cases) {
        EXPECT_EQ(driver.sip_get_uri(c.text), c.uri) << c.text;
        EXPECT_EQ(driver.sip_get_username(c.text), c.username) << c.text;
        EXPECT_EQ(driver.sip_get_displayname(c.text), c.displayname) << c.text;
    }
}

TEST_F(PartyAccessors, ReadParsedMessages) {
    // Leaves out Call-ID, From and To, which each row supplies, so that the last row can be a
    // message without them.
    const std::string start =
        "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKparty\r\n"
        "CSeq: 1 MESSAGE\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    const struct {
        std::string headers;
        // The part before the "@"; a Call-ID without one is returned whole.
        const char *call_id;
        const char *from;
        const char *to;
        const char *from4;
    } cases[] = {
        {"Call-ID: a84b4c76e66710@pc33.example.com\r\n"
         "From: \"Bob\" <sip:1001@192.0.2.7>;tag=9fxced76sl\r\n"
         "To: <sip:alice@127.0.0.1>\r\n",
         "a84b4c76e66710", "\"Bob\" <sip:1001@192.0.2.7>;tag=9fxced76sl", "<sip:alice@127.0.0.1>",
         "<sip:192.0.2.7>"},
        {"Call-ID: 31415926\r\n"
         "From: sip:1001@192.0.2.7:5070;tag=1\r\n"
         "To: Alice <sip:alice@127.0.0.1>;tag=2\r\n",
         "31415926", "<sip:1001@192.0.2.7:5070>;tag=1", "Alice <sip:alice@127.0.0.1>;tag=2",
         "<sip:192.0.2.7>"},
        // The parser accepts messages without these headers.
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        MessagePtr message = parse_message(start + c.headers + end);
        // Stops on a row that does not parse; the empty results of the last row would otherwise
        // tell nothing about absent headers.
        ASSERT_TRUE(message) << c.headers;
        EXPECT_EQ(driver.sip_get_msg_call_id(message.get()), c.call_id) << c.headers;
        EXPECT_EQ(driver.sip_get_msg_from(message.get()), c.from) << c.headers;
        EXPECT_EQ(driver.sip_get_msg_to(message.get()), c.to) << c.headers;
        EXPECT_EQ(driver.sip_get_msg_from4(message.get()), c.from4) << c.headers;
    }
    // A null message reads like one whose headers are absent.
    EXPECT_EQ(driver.sip_get_msg_call_id(nullptr), "");
    EXPECT_EQ(driver.sip_get_msg_from(nullptr), "");
    EXPECT_EQ(driver.sip_get_msg_from4(nullptr), "");
}

TEST_F(PartyAccessors, NameTheCallerAsAnAgentOnlyWhileItHasABinding) {
    const struct {
        const char *what;
        bool bound;
        const char *via_host;
        const char *from;
        // For a bound agent the caller's user is kept and the host becomes "$" with the agent's
        // name, while display name and tag go. The agent is found although the user, 1001, is not
        // its name.
        const char *from2;
        // Like from2 but without the user, so for a bound agent it names the agent alone. In the
        // two rows where no bound agent matches, both accessors return the header unchanged.
        const char *from3;
    } cases[] = {
        {"bound agent", true, "192.0.2.7", "\"Bob\" <sip:1001@192.0.2.7>;tag=t1",
         "<sip:1001@$alice>", "<sip:$alice>"},
        {"bound agent, no user", true, "192.0.2.7", "<sip:192.0.2.7>;tag=t2", "<sip:$alice>",
         "<sip:$alice>"},
        // A user that came escaped stays escaped.
        {"bound agent, escaped user", true, "192.0.2.7", "<sip:*21%23%3E@192.0.2.7>;tag=t5",
         "<sip:*21%23%3E@$alice>", "<sip:$alice>"},
        // Without a binding, the whole header, tag included.
        {"agent without binding", false, "192.0.2.7", "<sip:1001@192.0.2.7>;tag=t3",
         "<sip:1001@192.0.2.7>;tag=t3", "<sip:1001@192.0.2.7>;tag=t3"},
        {"no agent", true, "198.51.100.1", "<sip:1001@198.51.100.1>;tag=t4",
         "<sip:1001@198.51.100.1>;tag=t4", "<sip:1001@198.51.100.1>;tag=t4"},
    };
    for (const auto &c : cases) {
        // Run for each row, because the fourth needs alice without a binding and the fifth needs
        // the binding back.
        add_alice(c.bound);
        MessagePtr message = invite_from(c.via_host, c.from);
        ASSERT_TRUE(message) << c.what;
        EXPECT_EQ(driver.sip_get_msg_from2(message.get()), c.from2) << c.what;
        EXPECT_EQ(driver.sip_get_msg_from3(message.get()), c.from3) << c.what;
    }
    // The lookups must not add entries of their own, not even for the address that belongs to no
    // agent.
    EXPECT_EQ(driver.aor_table.size(), 1u);
    EXPECT_EQ(driver.sip_get_msg_from2(nullptr), "");
    EXPECT_EQ(driver.sip_get_msg_from3(nullptr), "");
}

TEST_F(PartyAccessors, ReduceAnAgentCallerToTheCallProperties) {
    add_alice(true);
    const struct {
        const char *from;
        // The user arrives unescaped here, although from2 itself keeps the escapes: "*21%23" gives
        // "<sip:*21%23@$alice>" and then "*21#@$alice". The escape matters in between, as a bare
        // ">" from "%3E" would close the angle brackets early.
        const char *from2_uri;
    } cases[] = {
        {"<sip:1001@192.0.2.7>;tag=1", "1001@$alice"},
        // A feature code: its "#" travels escaped, the property holds it as dialled.
        {"<sip:*21%23@192.0.2.7>;tag=2", "*21#@$alice"},
        {"<sip:10%3E01@192.0.2.7>;tag=3", "10>01@$alice"},
    };
    for (const auto &c : cases) {
        MessagePtr message = invite_from("192.0.2.7", c.from);
        ASSERT_TRUE(message) << c.from;
        // Feeds one accessor's header text to the other, so this also checks that what
        // sip_get_msg_from2 writes can be parsed again.
        EXPECT_EQ(driver.sip_get_uri(driver.sip_get_msg_from2(message.get())), c.from2_uri)
            << c.from;
        EXPECT_EQ(driver.sip_get_uri(driver.sip_get_msg_from3(message.get())), "$alice") << c.from;
        // An address in place of a "$" name, so the default port is written here and not in the
        // line above.
        EXPECT_EQ(driver.sip_get_uri(driver.sip_get_msg_from4(message.get())), "192.0.2.7:5060")
            << c.from;
    }
}

}  // namespace
