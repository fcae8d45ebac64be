// REGISTER on the wire: the challenge, the answer with the contacts copied, the refusals.
#include "tests/unit/registrar/wire_fixture.h"

namespace {

using namespace std::chrono_literals;

// Each test runs with three agents and one phone, and repeats two steps: a REGISTER without
// credentials to get a nonce, then one with a digest made from it. The configured realm must stay
// "vorn", because credentials() hashes that realm and challenge_nonce() expects it by default.
class RegisterWire : public RegistrarWire {
  protected:
    RegisterWire() {
        configure(agent_item("alice", {{"password", "secret"}}) +
                      agent_item("bob", {{"password", "other"}}) +
                      agent_item("carol", {{"password", "third"}}),
                  "<realm>vorn</realm>");
    }
    // A nonce from the driver's challenge to a REGISTER without credentials.
    std::string challenged() {
        return challenge_nonce(
            exchange(phone, register_text(phone, "alice", "alice", "reg1", 1, contacts), 401));
    }

    // Challenged, then bound with the right credentials.
    void bind(const std::string &name, const std::string &password, const std::string &contact,
              const std::string &call_id) {
        // The second request keeps the Call-ID and raises the CSeq from 1 to 2, as a retry with
        // credentials does in SIP. This method hides RegistrarTest::bind, which stores a binding
        // directly, so bind calls in these tests go over the wire.
        const std::string nonce = challenge_nonce(
            exchange(phone, register_text(phone, name, name, call_id, 1, contact), 401));
        exchange(phone,
                 register_text(phone, name, name, call_id, 2,
                               contact + credentials(name, password, "REGISTER", nonce)),
                 200);
    }

    sip_test::SipPeer phone{"127.0.0.2"};
    // The first contact carries its own expires=60; the second has none, so its lifetime comes
    // from the Expires header of the request.
    const std::string contacts =
        "Contact: <sip:alice@127.0.0.2:5062;transport=udp>;expires=60\r\n"
        "Contact: \"Desk\" <sip:desk@127.0.0.2>;q=0.5\r\n";
};

TEST_F(RegisterWire, ChallengeThenBindingWithTheContactsCopied) {
    const std::string nonce = challenged();
    const sip_test::Received answer =
        exchange(phone,
                 register_text(phone, "alice", "alice", "reg1", 2,
                               contacts + "Expires: 120\r\n" +
                                   credentials("alice", "secret", "REGISTER", nonce)),
                 200);
    // exchange() only records a failure when nothing came back, so the test has to stop here
    // before it reads the message.
    ASSERT_TRUE(answer);
    ASSERT_EQ(osip_list_size(&answer->contacts), 2);
    const char *expected[] = {"<sip:alice@127.0.0.2:5062;transport=udp>;expires=60",
                              "\"Desk\" <sip:desk@127.0.0.2>;q=0.5"};
    for (int i = 0; i < 2; ++i) {
        char *text = nullptr;
        osip_contact_to_str(static_cast<osip_contact_t *>(osip_list_get(&answer->contacts, i)),
                            &text);
        EXPECT_EQ(sipua::OsipString(text).get(), std::string(expected[i]));
    }
    EXPECT_EQ(sip_test::header_text(*answer.message, "Expires"), "");

    // The request says Expires: 120, yet only desk gets 1000000 + 120; alice keeps the 60 of its
    // own parameter. Exact values work because the driver reads the test's clock, which stands
    // still here.
    EXPECT_EQ(driver.aor_table.at("alice").contacts.at("alice").expire, clock_now + 60);
    EXPECT_EQ(driver.aor_table.at("alice").contacts.at("desk").expire, clock_now + 120);
    const auto event = host.wait_event("register", 5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("contact-name"), "desk");
    EXPECT_NE(read_dump().find("<callid>reg1</callid>"), std::string::npos);
}

TEST_F(RegisterWire, AWrongPasswordIsChallengedAgain) {
    const std::string nonce = challenged();
    const sip_test::Received answer =
        exchange(phone,
                 register_text(phone, "alice", "alice", "reg1", 2,
                               contacts + credentials("alice", "guess", "REGISTER", nonce)),
                 401);
    // With `stale` left at false the pattern has no room for stale=true, so this also checks that
    // a wrong digest is not reported as an old nonce.
    EXPECT_NE(challenge_nonce(answer), "");
    EXPECT_TRUE(host.has_log("Access denied for AOR 'alice'", "warn"));
    EXPECT_TRUE(driver.aor_table.at("alice").contacts.empty());
}

TEST_F(RegisterWire, AnotherAgentsNameOrAnUnknownNameIsRefused) {
    // The digest is valid for alice in both cases, so the refusal depends on the To user alone:
    // 403 for another configured agent, 404 for a name with no agent.
    const struct {
        const char *to;
        int status;
    } cases[] = {{"bob", 403}, {"zed", 404}};
    for (const auto &c : cases) {
        const std::string nonce = challenged();
        exchange(phone,
                 register_text(phone, "alice", c.to, "reg1", 2,
                               contacts + credentials("alice", "secret", "REGISTER", nonce)),
                 c.status);
    }
    EXPECT_TRUE(driver.aor_table.at("bob").contacts.empty());
    EXPECT_TRUE(host.has_log("Unknown address-of-record 'zed'", "warn"));
    EXPECT_TRUE(delivered_events().empty());
}

// A contact user that is empty once unescaped must not become an empty key: the restore
// would stop there and lose the bindings after it.
TEST_F(RegisterWire, AContactWithAnEmptyUserKeepsEveryBindingAcrossARestart) {
    for (const std::string name : {"alice", "bob", "carol"}) {
        bind(name, driver.aor_table.at(name).password,
             "Contact: <sip:" + name + "@127.0.0.2:5062>;expires=600\r\n", "r-" + name);
    }
    // %00 unescapes to a NUL, which leaves no user name; the binding then goes under the agent's
    // name and replaces the one alice made at port 5062.
    bind("alice", "secret", "Contact: <sip:%00@127.0.0.1:6063>;expires=600\r\n", "r-empty");
    EXPECT_EQ(read_dump().find("<username></username>"), std::string::npos);

    // Emptying the table stands for the restart: the bindings found below can only have come from
    // the dump file.
    driver.aor_table.clear();
    driver.reload_agents();
    for (const std::string name : {"alice", "bob", "carol"}) {
        ASSERT_TRUE(driver.sip_contact_exists(name, name)) << name;
    }
    const sip_contact_entry_t &alice = driver.aor_table.at("alice").contacts.at("alice");
    EXPECT_EQ(alice.ip, "127.0.0.1");
    EXPECT_EQ(alice.port, 6063);
    EXPECT_EQ(driver.aor_table.at("alice").contacts.size(), 1u);
}

}  // namespace
