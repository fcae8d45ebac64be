// Reloading the agents: which items count, the field defaults, what a reload keeps.
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

// Feeds agent items to the driver through configure and reads back its agent table and its log. A
// second configure within one test acts as a reload, which shows what is added, updated, removed
// or kept. Log lines are counted as well as looked for, since an agent that is merely updated must
// not be reported as new.
class Agents : public RegistrarTest {};

// The item in the middle has no "enabled" element and ends the list there, so carol is never
// reached and one agent remains.
TEST_F(Agents, ItemListEndsAtTheFirstItemWithoutEnabled) {
    configure(agent_item("alice", {}) + "<item><username>gap</username></item>" +
              agent_item("carol", {}));
    EXPECT_EQ(driver.aor_table.size(), 1u);
    EXPECT_TRUE(driver.sip_aor_exists("alice"));
    EXPECT_TRUE(host.has_log("Allocated address-of-record for 'alice'", "info"));
}

TEST_F(Agents, OnlyExactlyTrueEnablesAndAnAgentNoLongerEnabledIsRemoved) {
    configure(agent_item("alice", {}) + agent_item("bob", {}));
    configure(
        "<item><enabled>TRUE</enabled><username>alice</username></item>"
        "<item><enabled>yes</enabled><username>zed</username></item>" +
        agent_item("bob", {}));
    // The value is compared with case, so "TRUE" disables alice. Unlike an item without the
    // element, a disabled one does not end the list: bob comes after two of them and is still
    // read.
    EXPECT_FALSE(driver.sip_aor_exists("alice"));
    EXPECT_FALSE(driver.sip_aor_exists("zed"));
    EXPECT_TRUE(driver.sip_aor_exists("bob"));
    EXPECT_TRUE(host.has_log("Removed address-of-record for 'alice'", "info"));
}

// The second item updates the entry made by the first, hence one allocation in the log and the
// later password.
TEST_F(Agents, ADuplicatedNameWarnsOnceAndTheLaterItemWins) {
    configure(agent_item("alice", {{"password", "first"}}) +
              agent_item("alice", {{"password", "second"}}));
    EXPECT_EQ(host.count_log("Duplicated username for 'alice'", "warn"), 1u);
    EXPECT_EQ(host.count_log("Allocated address-of-record for 'alice'"), 1u);
    EXPECT_EQ(driver.aor_table.at("alice").password, "second");
}

// Numbers are read from their leading digits, so "5070x" gives 5070 and "abc" gives 0. For the
// packet size and the DTMF duration 0 means the default, 20 and 300, whereas a port stays 0 and a
// negative call limit is kept as it is.
TEST_F(Agents, FieldsAreReadAndDefaultsApplied) {
    configure(agent_item("alice", {{"authuser", "al"},
                                   {"password", "pw"},
                                   {"auth-mode", "trusted"},
                                   {"link-mode", "friend"},
                                   {"ip", "10.0.0.7"},
                                   {"port", "5070x"},
                                   {"max-calls", "3"},
                                   {"dtmf-mode", "info"},
                                   {"dtmf-duration", "120"},
                                   {"packet-size", "30"}}) +
              agent_item("bob", {{"dtmf-mode", ""},
                                 {"dtmf-duration", "0"},
                                 {"packet-size", "abc"},
                                 {"port", "abc"},
                                 {"max-calls", "-2"}}));
    const sip_aor_entry_t &alice = driver.aor_table.at("alice");
    EXPECT_EQ(alice.username, "alice");
    EXPECT_EQ(alice.authuser, "al");
    EXPECT_EQ(alice.password, "pw");
    EXPECT_EQ(alice.auth_mode, "trusted");
    EXPECT_EQ(alice.link_mode, "friend");
    EXPECT_EQ(alice.ip, "10.0.0.7");
    EXPECT_EQ(alice.port, 5070);
    EXPECT_EQ(alice.max_calls, 3);
    EXPECT_EQ(alice.dtmf_mode, "info");
    EXPECT_EQ(alice.dtmf_duration, 120);
    EXPECT_EQ(alice.packet_size, 30);
    EXPECT_FALSE(alice.stale);

    const sip_aor_entry_t &bob = driver.aor_table.at("bob");
    EXPECT_EQ(bob.dtmf_mode, "rfc2833");
    EXPECT_EQ(bob.dtmf_duration, 300);
    EXPECT_EQ(bob.packet_size, 20);
    EXPECT_EQ(bob.port, 0);
    EXPECT_EQ(bob.max_calls, -2);
}

TEST_F(Agents, AnUnchangedReloadKeepsBindingsAndLogsNoChange) {
    configure(agent_item("alice", {{"password", "old"}}));
    sip_contact_entry_t binding;
    binding.username = "alice";
    // Set 60 ahead of the test's clock, so that the binding has not expired when the reload runs.
    binding.expire = static_cast<int32_t>(clock_now + 60);
    driver.sip_store_binding(driver.aor_table.at("alice"), binding);
    // The first configure has logged the allocation of alice, which would make the check for no
    // such line fail.
    host.clear();

    // The agent is the same but its password is gone, so the entry has to be updated in place
    // without losing its binding.
    configure(agent_item("alice", {}));
    EXPECT_TRUE(driver.sip_contact_exists("alice", "alice"));
    EXPECT_FALSE(host.has_log("Allocated address-of-record for 'alice'"));
    EXPECT_FALSE(host.has_log("Removed address-of-record for 'alice'"));
    // A key removed from the configuration falls back to empty.
    EXPECT_EQ(driver.aor_table.at("alice").password, "");
}

}  // namespace
