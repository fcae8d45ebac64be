// Lookups on the agents: the registry commands and the call limit.
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

// Configures agents, gives them bindings through the fixture, and compares what the registry
// commands and the call limit answer. Commands go through run, which hands them an argument map
// and returns the result map; tests compare that map whole, so an extra key fails just as a
// missing one does. The call limit reads driver.calls, which add_call fills directly without any
// SIP dialog.
class Lookups : public RegistrarTest {
  protected:
    void bind(const std::string &agent, const std::string &key, int32_t registration = 0) {
        RegistrarTest::bind(agent, key, "10.0.0.5", 5062, registration);
    }
    vorn_map run(void (VORN_Driver_SIP::*command)(vorn_map *, vorn_map *), vorn_map arguments) {
        vorn_map result;
        VORN_GlobalLock lock;  // as the host holds it around a command
        (driver.*command)(&arguments, &result);
        return result;
    }
    void add_call(const std::string &id, const std::string &aor) {
        auto *call = new VORN_Call(&driver, id);
        call->set_property("aor", aor);
        // The map holds a raw pointer, so a test that ends a call both deletes the object and
        // erases its entry.
        driver.calls[id] = call;
    }
};

TEST_F(Lookups, ShowRegistryListsAgentsInNameOrder) {
    configure(agent_item("bob", {}) + agent_item("alice", {}));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {}),
              (vorn_map{{"_command", "ok"}, {"aor-0", "alice"}, {"aor-1", "bob"}}));
    configure("");
    // An empty aor counts as no aor: it asks for the list, which is empty but still ok, and not
    // for an unknown agent.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {{"aor", ""}}),
              (vorn_map{{"_command", "ok"}}));
}

TEST_F(Lookups, ShowRegistryOfOneAgent) {
    configure(agent_item("alice", {}) + agent_item("bob", {}));
    // Bound before alice on purpose: the listing follows the keys, not the order of binding.
    bind("alice", "alice2");
    bind("alice", "alice");
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {{"aor", "alice"}}),
              (vorn_map{{"_command", "ok"},
                        {"registered", "true"},
                        {"contact-0", "alice"},
                        {"contact-1", "alice2"}}));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {{"aor", "bob"}}),
              (vorn_map{{"_command", "ok"}, {"registered", "false"}}));
    // Agent names are matched by case, so Alice is unknown although alice exists.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {{"aor", "Alice"}}),
              (vorn_map{{"_command", "error"}, {"code", "unknown_aor"}}));
}

TEST_F(Lookups, GetContact) {
    configure(agent_item("alice", {}));
    bind("alice", "alice");
    EXPECT_EQ(
        run(&VORN_Driver_SIP::execute_sip_get_contact, {}),
        (vorn_map{{"_command", "error"}, {"code", "missing_parameter"}, {"parameter", "to"}}));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_get_contact, {{"to", "alice@127.0.0.1"}}),
              (vorn_map{{"_command", "ok"}, {"contact", "sip:alice@10.0.0.5:5062"}}));
    // 100 is no agent, and nothing is bound at that host, so there is no contact to give.
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_get_contact, {{"to", "100@203.0.113.5"}}),
              (vorn_map{{"_command", "error"}, {"code", "cannot_resolve"}}));
}

// A phone that restarted under a new contact user: reached at its new binding, while the
// registry still lists the bindings by key.
TEST_F(Lookups, GetContactGivesTheNewestBindingAndShowRegistryKeepsKeyOrder) {
    configure(agent_item("alice", {}));
    bind("alice", "alice-0x55d4", 100);
    // Registration 200 beats 100, so this contact is given; in the listing '1' sorts before '5',
    // which puts it first there too.
    bind("alice", "alice-0x1f00", 200);
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_get_contact, {{"to", "alice@127.0.0.1"}}),
              (vorn_map{{"_command", "ok"}, {"contact", "sip:alice-0x1f00@10.0.0.5:5062"}}));
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_sip_show_registry, {{"aor", "alice"}}),
              (vorn_map{{"_command", "ok"},
                        {"registered", "true"},
                        {"contact-0", "alice-0x1f00"},
                        {"contact-1", "alice-0x55d4"}}));
}

TEST_F(Lookups, ContactExistsNeedsTheAgentAndTheKey) {
    configure(agent_item("alice", {}));
    bind("alice", "desk");
    EXPECT_TRUE(driver.sip_contact_exists("alice", "desk"));
    EXPECT_FALSE(driver.sip_contact_exists("alice", "Desk"));
    EXPECT_FALSE(driver.sip_contact_exists("bob", "desk"));
    EXPECT_FALSE(driver.aor_table.count("bob"));  // asking creates nothing
}

TEST_F(Lookups, CanCallCountsTheAgentsCallsAgainstItsLimit) {
    // The limit is exclusive of a further call: with max-calls 2, one call leaves room and two do
    // not. bob sets no limit, and zed is no agent at all.
    configure(agent_item("alice", {{"max-calls", "2"}}) + agent_item("bob", {}));
    add_call("1", "alice");
    add_call("2", "bob");
    EXPECT_TRUE(driver.sip_aor_can_call("alice"));
    add_call("3", "alice");
    driver.calls["4"] = nullptr;  // an entry without a call counts for nothing
    EXPECT_FALSE(driver.sip_aor_can_call("alice"));
    delete driver.calls["3"];
    driver.calls.erase("3");
    EXPECT_TRUE(driver.sip_aor_can_call("alice"));
    EXPECT_TRUE(driver.sip_aor_can_call("bob"));
    EXPECT_FALSE(driver.sip_aor_can_call("zed"));
}

TEST_F(Lookups, CanCallNeedsABindingInRegisterMode) {
    configure(agent_item("alice", {{"auth-mode", "register"}}));
    // Without auth-mode register, as in the test above, an agent needs no binding to be callable.
    EXPECT_FALSE(driver.sip_aor_can_call("alice"));
    bind("alice", "alice");
    EXPECT_TRUE(driver.sip_aor_can_call("alice"));
}

}  // namespace
