// Destinations resolved through agents and bindings, the driver's own address, and routes.
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

class Addressing : public RegistrarTest {
  protected:
    Addressing() {
        sip_ip = "192.0.2.10";
        configure(
            agent_item("alice", {}) +
            agent_item("carol", {{"auth-mode", "trusted"}, {"ip", "10.0.0.7"}, {"port", "5060"}}) +
            agent_item("dave", {{"auth-mode", "register"}}) +
            agent_item("nobind", {{"link-mode", "friend"}}) +
            agent_item("prov", {{"link-mode", "friend"}, {"ip", "203.0.113.5"}, {"port", "5060"}}) +
            agent_item("trunk", {{"link-mode", "friend"}}) +
            agent_item("zport", {{"link-mode", "friend"}, {"ip", "203.0.113.99"}}));
        bind("alice", "alicez", "10.0.0.99", 5099);
        bind("alice", "alice", "10.0.0.5", 5062);
        bind("trunk", "trunk", "198.51.100.9", 5070);
    }
};

TEST_F(Addressing, ContactToDestinationTable) {
    const struct {
        const char *destination;
        const char *target;
    } cases[] = {
        {"alice@192.0.2.10", "sip:alice@10.0.0.5:5062"},  // at equal times, the one bound last
        {"sip:alice@192.0.2.10", "sip:alice@10.0.0.5:5062"},
        {"alice@127.0.0.1:7000", "sip:alice@10.0.0.5:5062"},  // the port given is never used
        {"dave@192.0.2.10", ""},                              // no binding, not trusted
        {"carol@192.0.2.10", "sip:carol@10.0.0.7:5060"},      // trusted: its own address
        {"192.0.2.10", ""},                                   // local without user
        {"zed@192.0.2.10", ""},                               // no such agent
        {"100@203.0.113.5", "sip:100@203.0.113.5:5060"},      // a friend by its address
        {"203.0.113.5", "sip:203.0.113.5:5060"},
        {"100@198.51.100.9", "sip:100@198.51.100.9:5070"},  // a friend by its binding
        {"100@$trunk", "sip:100@198.51.100.9:5070"},        // an agent named as host
        {"100@$nobind", ""},
        {"100@$zed", ""},
        {"100@203.0.113.99", "sip:100@203.0.113.99:0"},  // a friend without port
        {"100@192.0.2.77", ""},                          // nobody's address
        {"SIP:alice@192.0.2.10", ""},                    // the scheme is exact
        {"<<<", ""},
        // A user part arrives unescaped from the parser and is escaped again in the target.
        {"10%0d%0aX: y@203.0.113.5", "sip:10%0D%0AX@203.0.113.5:5060"},
        {"100\r\nVia: x@203.0.113.5", "sip:100%0D%0AVia@203.0.113.5:5060"},
        {"+49 30@203.0.113.5", "sip:+49%2030@203.0.113.5:5060"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(driver.sip_contact2dst(c.destination), c.target) << c.destination;
    }
    EXPECT_EQ(driver.aor_table.size(), 7u);
}

// Where an agent has several bindings, the one registered last is reached; between equal
// times (a phone restarted within a second), the one written last.
TEST_F(Addressing, TheNewestBindingIsTheOneReached) {
    const struct {
        int32_t alice, alicez, trunk, trunk2;  // registration times
        const char *local, *named, *by_old_address, *by_new_address;
    } cases[] = {
        {100, 200, 100, 200, "sip:alicez@10.0.0.99:5099", "sip:100@198.51.100.20:5080", "",
         "sip:100@198.51.100.20:5080"},
        {200, 100, 200, 100, "sip:alice@10.0.0.5:5062", "sip:100@198.51.100.9:5070",
         "sip:100@198.51.100.9:5070", ""},
        {200, 200, 200, 200, "sip:alicez@10.0.0.99:5099", "sip:100@198.51.100.20:5080", "",
         "sip:100@198.51.100.20:5080"},
    };
    for (const auto &c : cases) {
        bind("alice", "alice", "10.0.0.5", 5062, c.alice);
        bind("alice", "alicez", "10.0.0.99", 5099, c.alicez);
        bind("trunk", "trunk", "198.51.100.9", 5070, c.trunk);
        bind("trunk", "trunk2", "198.51.100.20", 5080, c.trunk2);
        const std::string times = std::to_string(c.alice) + " " + std::to_string(c.alicez) + " " +
                                  std::to_string(c.trunk) + " " + std::to_string(c.trunk2);
        EXPECT_EQ(driver.sip_contact2dst("alice@192.0.2.10"), c.local) << times;
        EXPECT_EQ(driver.sip_contact2dst("100@$trunk"), c.named) << times;
        EXPECT_EQ(driver.sip_contact2dst("100@198.51.100.9"), c.by_old_address) << times;
        EXPECT_EQ(driver.sip_contact2dst("100@198.51.100.20"), c.by_new_address) << times;
    }
}

TEST_F(Addressing, OwnAddressAndLocalHosts) {
    EXPECT_EQ(driver.sip_get_my_ip(), "192.0.2.10");
    EXPECT_TRUE(driver.sip_host_is_local("192.0.2.10"));
    EXPECT_TRUE(driver.sip_host_is_local("127.0.0.1"));
    EXPECT_FALSE(driver.sip_host_is_local("127.0.0.2"));
    EXPECT_FALSE(driver.sip_host_is_local("localhost"));

    sip_ip = "auto";
    configure("");
    // The guess depends on the machine's network, so it can only be checked for being neither
    // empty nor the word "auto".
    const std::string guessed = driver.sip_get_my_ip();
    EXPECT_NE(guessed, "auto");
    EXPECT_FALSE(guessed.empty());
    // The layer's guess, which follows its gateway option: the route towards that address.
    ASSERT_EQ(driver.sip->set_option(sipua::OPT_SET_IPV4_FOR_GATEWAY, "127.0.0.1"), 0);
    EXPECT_EQ(driver.sip_get_my_ip(), "127.0.0.1");
}

// The display name is put in quotes, and without one both the quotes and the space are left out.
TEST_F(Addressing, OwnNameAddr) {
    EXPECT_EQ(driver.sip_src2contact("alice", ""), "<sip:alice@192.0.2.10>");
    EXPECT_EQ(driver.sip_src2contact("alice", "Alice Liddell"),
              "\"Alice Liddell\" <sip:alice@192.0.2.10>");
}

TEST_F(Addressing, NameResolution) {
    EXPECT_FALSE(driver.dns_exists(""));
    EXPECT_TRUE(driver.dns_exists("192.0.2.1"));
    EXPECT_TRUE(driver.dns_exists("localhost"));
    // The top-level domain "invalid" is reserved and holds no names, so this lookup fails whatever
    // the network.
    EXPECT_FALSE(driver.dns_exists("no-such-host.invalid"));
}

TEST_F(Addressing, FixRouteDropsRoutesThatDoNotResolve) {
    // Routes 0, 1 and 3 do not resolve. Two of them are neighbours, which catches a loop that
    // steps over the next entry after it removes one, and the last shows that the search goes on
    // past a route it keeps.
    sipua::MessagePtr request = sip_test::parse_message(
        "ACK sip:bob@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
        "Route: <sip:one.invalid;lr>\r\nRoute: <sip:two.invalid;lr>\r\n"
        "Route: <sip:192.0.2.1;lr>\r\nRoute: <sip:three.invalid;lr>\r\n"
        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:bob@192.0.2.1>;tag=2\r\n"
        "Call-ID: 1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(request);
    driver.fix_route(request.get());
    // Fatal on purpose, as the route read next is used through its pointer without a further
    // check.
    ASSERT_EQ(osip_list_size(&request->routes), 1);
    osip_route_t *route = nullptr;
    osip_message_get_route(request.get(), 0, &route);
    EXPECT_STREQ(route->url->host, "192.0.2.1");
    char *text = nullptr;
    size_t length = 0;
    // The printed message is checked as well as the list, since the text is what gets sent.
    ASSERT_EQ(osip_message_to_str(request.get(), &text, &length), 0);
    const std::string printed = sipua::OsipString(text).get();
    EXPECT_EQ(printed.find("invalid"), std::string::npos);
}

}  // namespace
