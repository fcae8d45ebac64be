// REGISTER: bindings from the contacts, renewal by Call-ID and CSeq, the expiry precedence,
// and the requests that change nothing.
#include <climits>

#include "tests/unit/registrar/registrar_fixture.h"

namespace {

std::string register_text(const std::string &to, const std::string &headers,
                          const std::string &from = "alice") {
    return request_text("REGISTER", "10.0.0.5", from, to, headers);
}

class Register : public RegistrarTest {
  protected:
    // alice is the agent whose bindings are watched; bob is there to be the target of another
    // agent's request.
    Register() { configure(agent_item("alice", {}) + agent_item("bob", {})); }

    // Calls the handler directly, so bindings, logs and the dump can be checked on return. The
    // temporary that owns the event lives until the call is over.
    void receive(const std::string &text) { driver.sip_on_register(request_event(text).get()); }
    // Throws when the key is missing, so a lookup cannot create the binding it checks for. The
    // reference is good only while the entry stays in the map.
    const sip_contact_entry_t &binding(const std::string &key) {
        return driver.aor_table.at("alice").contacts.at(key);
    }
};

TEST_F(Register, ANewContactIsBoundAndReported) {
    receive(register_text("alice", "Contact: <sip:alice@10.0.0.5:5062>;expires=60\r\n"));
    const sip_contact_entry_t &alice = binding("alice");
    EXPECT_EQ(alice.username, "alice");
    EXPECT_EQ(alice.ip, "10.0.0.5");
    EXPECT_EQ(alice.port, 5062);
    EXPECT_EQ(alice.callid, "abc@10.0.0.5");
    EXPECT_EQ(alice.cseq, 1u);
    EXPECT_EQ(alice.registration, clock_now);
    // The expiry is stored as a time, registration plus the 60 seconds asked for, while the log
    // line gives the seconds.
    EXPECT_EQ(alice.expire, clock_now + 60);
    EXPECT_TRUE(host.has_log("Registered binding 'alice' in aor 'alice' [exp: 60]", "info"));

    // The event may be delivered after the handler has returned, hence the wait with a limit.
    const auto event = host.wait_event("register", std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event,
              (vorn_map{{"event", "register"}, {"contact-name", "alice"}, {"aor", "alice"}}));
    EXPECT_NE(read_dump().find("<username>alice</username>"), std::string::npos);
}

struct ExpiresCase {
    const char *contact_parameter;  // null: absent
    const char *header;             // null: absent
    // Measured as expire minus registration, so it does not depend on the clock's value.
    int32_t expected_seconds;
};

// The null checks are needed: streaming a null char pointer is undefined behaviour.
void PrintTo(const ExpiresCase &c, std::ostream *out) {
    *out << "parameter " << (c.contact_parameter ? c.contact_parameter : "absent") << ", header "
         << (c.header ? c.header : "absent");
}

class RegisterExpires : public Register, public ::testing::WithParamInterface<ExpiresCase> {};

TEST_P(RegisterExpires, ContactParameterThenHeaderThenZero) {
    const ExpiresCase &c = GetParam();
    std::string headers = "Contact: <sip:alice@10.0.0.5>";
    if (c.contact_parameter != nullptr) {
        headers += std::string(";expires=") + c.contact_parameter;
    }
    headers += "\r\n";
    if (c.header != nullptr) {
        headers += std::string("Expires: ") + c.header + "\r\n";
    }
    receive(register_text("alice", headers));
    EXPECT_EQ(binding("alice").expire - binding("alice").registration, c.expected_seconds);
    // The contact names no port, so the SIP default is stored.
    EXPECT_EQ(binding("alice").port, 5060);
}

// A value of -1 counts as absent and falls through, from the parameter to the header and from the
// header to 0. "abc" does not fall through: it reads as 0 and wins over a header of 120, just as
// an explicit 0 wins over 3600.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterExpires,
    ::testing::Values(ExpiresCase{nullptr, nullptr, 0}, ExpiresCase{"60", "3600", 60},
                      ExpiresCase{"-1", "120", 120}, ExpiresCase{nullptr, "120", 120},
                      ExpiresCase{nullptr, "-1", 0}, ExpiresCase{"-1", "-1", 0},
                      ExpiresCase{"abc", "120", 0}, ExpiresCase{"0", "3600", 0}));

TEST_F(Register, AnExpiryBeyondTheStoredRangeIsHeldAtTheLatestTime) {
    // The value is INT32_MAX + 1, too large for the field even before the present time is added to
    // it.
    receive(register_text("alice", "Contact: <sip:alice@10.0.0.5>;expires=2147483648\r\n"));
    EXPECT_EQ(binding("alice").expire, INT32_MAX);
    // An expiry that had wrapped to a negative time would be purged here; the held one is still in
    // the future.
    clock_now += 3600;
    driver.sip_purge_registry();
    EXPECT_TRUE(driver.sip_contact_exists("alice", "alice"));
}

struct RenewalCase {
    const char *name;
    const char *call_id;
    const char *cseq;
    bool renewed;
};

void PrintTo(const RenewalCase &c, std::ostream *out) {
    *out << c.name;
}

class RegisterRenewal : public Register, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(RegisterRenewal, ByCallIdAndCseq) {
    const RenewalCase &c = GetParam();
    // Written out because register_text takes no Call-ID or CSeq. The contact's address varies
    // too, so that a renewal can be told from a request that was ignored.
    const auto text = [](const std::string &call_id, const std::string &cseq,
                         const std::string &address) {
        return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\r\n"
               "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
               "Call-ID: " +
               call_id + "\r\nCSeq: " + cseq + " REGISTER\r\n" + "Contact: <sip:alice@" + address +
               ">;expires=60\r\nContent-Length: 0\r\n\r\n";
    };
    receive(text("first", "5", "10.0.0.5"));
    const int32_t registered_at = binding("alice").registration;
    clock_now += 10;
    // Lets the first request's event arrive and then drops it; otherwise it could be counted with
    // the second one's below.
    host.drain();
    host.clear();
    receive(text(c.call_id, c.cseq, "10.0.0.6"));

    // The log says updated even when the stored binding stays as it was.
    EXPECT_TRUE(host.has_log("Updated binding 'alice' in aor 'alice' [exp: 60]", "info"));
    EXPECT_EQ(binding("alice").registration, c.renewed ? clock_now : registered_at);
    EXPECT_EQ(binding("alice").ip, c.renewed ? "10.0.0.6" : "10.0.0.5");
    // Answered, reported and written whether renewed or not.
    EXPECT_EQ(delivered_events().size(), 1u);
    EXPECT_EQ(read_dump().find("10.0.0.6") != std::string::npos, c.renewed);
}

// Within one Call-ID only a higher CSeq renews: after 5, a 6 does, while 5 and 4 do not. Under a
// new Call-ID the old count does not apply, so even 1 renews.
INSTANTIATE_TEST_SUITE_P(Cases, RegisterRenewal,
                         ::testing::Values(RenewalCase{"Retransmission", "first", "5", false},
                                           RenewalCase{"HigherCseq", "first", "6", true},
                                           RenewalCase{"LowerCseq", "first", "4", false},
                                           RenewalCase{"NewCallIdLowerCseq", "second", "1", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Register, OnceOneContactChangesEveryLaterContactIsWritten) {
    receive(register_text("alice", "Contact: <sip:alice2@10.0.0.5>;expires=60\r\n"));
    clock_now += 10;
    // Same Call-ID and CSeq: alice2 alone would not be renewed, but alice is new.
    receive(register_text("alice",
                          "Contact: <sip:alice@10.0.0.5>;expires=60\r\n"
                          "Contact: <sip:alice2@10.0.0.5>;expires=60\r\n"));
    EXPECT_EQ(binding("alice").registration, clock_now);
    // alice2 comes after alice in the message, so the change made by alice carries over to it.
    EXPECT_EQ(binding("alice2").registration, clock_now);
}

// The wildcard stands for a single binding, the one keyed by the To user. Its expiry is set to the
// present time and its address is taken from the To header; it stays in the table until a purge,
// and alice2 is left alone.
TEST_F(Register, WildcardWithExpiresZeroUnbindsTheToUserOnly) {
    receive(register_text("alice",
                          "Contact: <sip:alice@10.0.0.5>;expires=60\r\n"
                          "Contact: <sip:alice2@10.0.0.5>;expires=60\r\n"));
    clock_now += 10;
    receive(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK2\r\n"
        "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
        "Call-ID: abc@10.0.0.5\r\nCSeq: 2 REGISTER\r\nContact: *\r\nExpires: 0\r\n"
        "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(host.has_log("Using information from 'to' field to register", "info"));
    EXPECT_EQ(binding("alice").expire, clock_now);
    EXPECT_EQ(binding("alice").ip, "127.0.0.1");

    // An expiry equal to the clock is not yet past, so the purge needs one more second.
    clock_now += 1;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("alice", "alice"));
    EXPECT_TRUE(driver.sip_contact_exists("alice", "alice2"));
    EXPECT_TRUE(host.has_log("Unregistered binding 'alice' in aor 'alice'", "info"));
}

TEST_F(Register, AContactWithoutUserIsBoundUnderTheAgentName) {
    // Empty once unescaped counts as no user: no binding is ever kept under an empty key.
    for (const char *uri : {"sip:10.0.0.9:5070", "sip:@10.0.0.9:5070", "sip:%00@10.0.0.9:5070",
                            "sip:%00x@10.0.0.9:5070"}) {
        // Each URI has to start from an empty table: with the same Call-ID and CSeq, a second
        // request would be an update that renews nothing, and the log would not say registered.
        driver.aor_table.at("alice").contacts.clear();
        host.clear();
        receive(register_text("alice", "Contact: <" + std::string(uri) + ">;expires=60\r\n"));
        ASSERT_EQ(driver.aor_table.at("alice").contacts.size(), 1u) << uri;
        EXPECT_EQ(binding("alice").username, "alice") << uri;
        EXPECT_EQ(binding("alice").ip, "10.0.0.9") << uri;
        EXPECT_EQ(binding("alice").port, 5070) << uri;
        EXPECT_TRUE(host.has_log("Registered binding 'alice' in aor 'alice' [exp: 60]")) << uri;
    }
}

TEST_F(Register, WithoutContactNothingChangesButTheRequestIsReported) {
    receive(register_text("alice", ""));
    EXPECT_TRUE(driver.aor_table.at("alice").contacts.empty());
    const auto event = host.wait_event("register", std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    // The event is raised with an empty contact name, and the dump is written although no binding
    // changed.
    EXPECT_EQ(event->at("contact-name"), "");
    EXPECT_NE(read_dump().find("<name>alice</name>"), std::string::npos);
}

TEST_F(Register, FiftyContactsAreAllBound) {
    std::string headers;
    for (int i = 0; i < 50; ++i) {
        headers += "Contact: <sip:phone" + std::to_string(i) + "@10.0.0.5>;expires=60\r\n";
    }
    receive(register_text("alice", headers));
    EXPECT_EQ(driver.aor_table.at("alice").contacts.size(), 50u);
    const auto event = host.wait_event("register", std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    // One request raises one event, and it names the last of its contacts: i runs from 0 to 49.
    EXPECT_EQ(event->at("contact-name"), "phone49");
}

TEST_F(Register, NumbersThatAreNotDecimalsCountAsZero) {
    receive(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\r\n"
        "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
        "Call-ID: abc\r\nCSeq: x REGISTER\r\nContact: <sip:alice@10.0.0.5:port>\r\n"
        "Content-Length: 0\r\n\r\n");
    // Neither "x" nor "port" is a number, and both are stored as 0. A port that is present but
    // unreadable does not get the 5060 given to an absent one.
    EXPECT_EQ(binding("alice").cseq, 0u);
    EXPECT_EQ(binding("alice").port, 0);
}

// text is a std::string because some cases build it with register_text; log is the expected
// warning, and null skips that check.
struct RefusedCase {
    const char *name;
    std::string text;
    const char *log;  // null: none
};

void PrintTo(const RefusedCase &c, std::ostream *out) {
    *out << c.name;
}

class RegisterRefused : public Register, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RegisterRefused, ChangesNothingAndRaisesNothing) {
    receive(GetParam().text);
    if (GetParam().log != nullptr) {
        EXPECT_TRUE(host.has_log(GetParam().log, "warn"));
    }
    // Both agents are checked, so a contact bound under the wrong one would show as well.
    EXPECT_TRUE(driver.aor_table.at("alice").contacts.empty());
    EXPECT_TRUE(driver.aor_table.at("bob").contacts.empty());
    EXPECT_TRUE(delivered_events().empty());
    // The dump was not even written, unlike for an accepted request without a contact.
    EXPECT_EQ(read_dump(), "");
}

// A contact that an accepted request would bind, so an empty table shows a refusal and not a lack
// of contacts.
const std::string contact = "Contact: <sip:alice@10.0.0.5>;expires=60\r\n";

// A To header without a user and a missing To header end alike, as an unknown agent with an empty
// name. In the last case alice sends a request for bob: both agents exist, but the sender is not
// the agent being registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterRefused,
    ::testing::Values(
        RefusedCase{"UnknownAgent", register_text("zed", contact, "zed"),
                    "Unknown address-of-record 'zed'"},
        RefusedCase{"ToWithoutUser",
                    "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9\r\n"
                    "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
                    "Call-ID: abc\r\nCSeq: 1 REGISTER\r\nContact: *\r\nContent-Length: 0\r\n\r\n",
                    "Unknown address-of-record ''"},
        RefusedCase{"WithoutTo",
                    "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9\r\n"
                    "From: <sip:alice@127.0.0.1>;tag=1\r\nCall-ID: abc\r\n"
                    "CSeq: 1 REGISTER\r\nContact: *\r\nContent-Length: 0\r\n\r\n",
                    "Unknown address-of-record ''"},
        RefusedCase{"AnotherAgentsRequest", register_text("bob", contact), nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
