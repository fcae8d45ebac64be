// Attribution of requests to agents: trusted by address, user-linked through a binding from
// the address under its contact user or the agent's own name, friend-linked by a binding's
// address, and, for a REGISTER, by name.
#include "tests/fixtures/sip_peer.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

class Attribution : public RegistrarTest {
  protected:
    Attribution() {
        configure(agent_item("1001", {{"link-mode", "user"}}) +
                  agent_item("bob", {{"link-mode", "user"}}) +
                  agent_item("carol", {{"link-mode", "user"}}) + agent_item("dave", {}) +
                  agent_item("gw", {{"auth-mode", "trusted"}, {"ip", "127.0.0.3"}}) +
                  agent_item("prov", {{"link-mode", "friend"}}));
        // A softphone that registers a contact user of its own.
        bind("1001", "1001-0x55d4a1", "10.0.0.5");
        bind("bob", "bob", "10.0.0.6");
        bind("dave", "dave-desk", "10.0.0.7");
        bind("prov", "prov", "203.0.113.5");
    }
};

TEST_F(Attribution, BySenderTable) {
    const struct {
        const char *via;
        const char *from;
        const char *sent;        // attributed with skip_name_match
        const char *registered;  // attributed without (a REGISTER)
    } cases[] = {
        {"10.0.0.5", "1001-0x55d4a1", "1001", "1001"},  // the binding's contact user
        {"10.0.0.5", "1001", "1001", "1001"},           // the agent's own name, same address
        {"10.0.0.9", "1001", "", "1001"},               // no binding from there
        {"10.0.0.6", "1001", "", "1001"},               // another agent's phone
        {"10.0.0.6", "1001-0x55d4a1", "", ""},
        {"10.0.0.5", "bob", "", "bob"},      // bob's name from 1001's address
        {"10.0.0.5", "carol", "", "carol"},  // an agent without bindings
        {"10.0.0.6", "bob", "bob", "bob"},
        {"10.0.0.7", "dave", "", "dave"},  // not user-linked: its bindings do not count
        {"10.0.0.5", "", "", ""},          // no user
        {"203.0.113.5", "anyone", "prov", "prov"},
        {"127.0.0.9;received=127.0.0.3", "1001", "gw", "gw"},  // trusted comes first
    };
    for (const auto &c : cases) {
        const sipua::MessagePtr request =
            sip_test::parse_message(request_text("MESSAGE", c.via, c.from, "bob"));
        EXPECT_EQ(driver.sip_get_aor_by_request(request.get(), false, true), c.sent)
            << c.from << " at " << c.via;
        EXPECT_EQ(driver.sip_get_aor_by_request(request.get(), false, false), c.registered)
            << c.from << " at " << c.via;
    }
}

TEST_F(Attribution, ByDestinationTable) {
    const struct {
        const char *host;  // of the Request-URI
        const char *to;
        const char *attributed;
    } cases[] = {
        {"10.0.0.5", "1001-0x55d4a1", "1001"},
        {"10.0.0.5", "1001", "1001"},
        {"10.0.0.6", "1001", ""},
        {"203.0.113.5", "100", "prov"},
    };
    for (const auto &c : cases) {
        std::string text = request_text("INVITE", "127.0.0.1", "caller", c.to);
        const std::string uri = std::string(c.to) + "@127.0.0.1 SIP/2.0";
        text.replace(text.find(uri), uri.size(), std::string(c.to) + "@" + c.host + " SIP/2.0");
        const sipua::MessagePtr request = sip_test::parse_message(text);
        EXPECT_EQ(driver.sip_get_aor_by_request(request.get(), true), c.attributed)
            << c.to << " at " << c.host;
    }
}

// The index behind the attribution follows the bindings as they move, expire and come back,
// and the agents as a reload changes them.
TEST_F(Attribution, FollowsTheBindingsAndTheConfiguration) {
    const auto sent = [&](const char *via, const char *from) {
        const sipua::MessagePtr request =
            sip_test::parse_message(request_text("MESSAGE", via, from, "bob"));
        return driver.sip_get_aor_by_request(request.get(), false, true);
    };
    bind("bob", "bob", "10.0.0.8");  // bob's phone moved
    EXPECT_EQ(sent("10.0.0.6", "bob"), "");
    EXPECT_EQ(sent("10.0.0.8", "bob"), "bob");
    // carol registers a contact user "bob" from the same address: bob comes first in table
    // order, and carol is found by her own name.
    bind("carol", "bob", "10.0.0.8");
    EXPECT_EQ(sent("10.0.0.8", "bob"), "bob");
    EXPECT_EQ(sent("10.0.0.8", "carol"), "carol");

    clock_now += 61;
    driver.sip_purge_registry();
    EXPECT_EQ(sent("10.0.0.8", "bob"), "");
    EXPECT_EQ(sent("10.0.0.8", "carol"), "");
    EXPECT_EQ(sent("203.0.113.5", "anyone"), "");

    configure(agent_item("bob", {{"link-mode", "friend"}}) +
              agent_item("gw", {{"auth-mode", "trusted"}, {"ip", "127.0.0.4"}}));
    bind("bob", "desk", "10.0.0.9");
    EXPECT_EQ(sent("10.0.0.9", "anyone"), "bob");
    EXPECT_EQ(sent("127.0.0.9;received=127.0.0.3", "x"), "");
    EXPECT_EQ(sent("127.0.0.9;received=127.0.0.4", "x"), "gw");
}

}  // namespace
