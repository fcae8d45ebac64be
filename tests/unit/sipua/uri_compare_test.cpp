// SIP URI equivalence: what may differ (escapes, letter case of hosts and parameters, the
// order and presence of ordinary parameters) and what may not.
#include <gtest/gtest.h>

#include "sipua/uri_compare.h"
#include "tests/fixtures/sip_peer.h"

namespace {

// Parses pairs of URIs with osip and checks the verdict of same_uri on each pair, in both
// directions. The table holds the rules, and the loop in the test applies them one row at a time.
// Here the new URI is handed to its UriPtr before it is parsed, so it is released even if the text
// is bad; a bad text is recorded as a failure and the object is still returned.
sipua::UriPtr parse(const char *text) {
    osip_uri_t *uri = nullptr;
    osip_uri_init(&uri);
    sipua::UriPtr owned(uri);
    EXPECT_EQ(osip_uri_parse(uri, text), 0) << text;
    return owned;
}

}  // namespace

TEST(UriCompare, FollowsTheSipRules) {
    sip_test::prepare_osip();
    // In the second row %62 is the letter b, so %62ob reads as bob, and the host and transport
    // differ only in case. An ordinary parameter such as color may be missing on one side, but if
    // both have it the values must match, as red and blue show. The transport, user, ttl and maddr
    // rows differ by mere presence.
    const struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"sip:bob@example.org", "sip:bob@example.org", true},
        {"sip:%62ob@Example.ORG;Transport=UDP", "sip:bob@example.org;transport=udp", true},
        {"sip:bob@example.org", "sip:bob@example.org;color=blue", true},
        {"sip:bob@example.org;color=blue;lr", "sip:bob@example.org;lr;color=BLUE", true},
        {"sip:example.org;method=REGISTER?to=sip:bob%40example.org",
         "sip:example.org;method=register?to=sip%3Abob%40example.org", true},
        {"sip:bob@example.org?a=1&b=2", "sip:bob@example.org?b=2&a=1", true},
        {"SIP:bob@example.org", "sip:bob@example.org", true},
        {"sip:bob@example.org:5060", "sip:bob@example.org:5060", true},
        {"tel:+15550100", "tel:+15550100", true},
        // The user is compared with its letter case.
        {"sip:Bob@example.org", "sip:bob@example.org", false},
        {"sip:bob:one@example.org", "sip:bob:two@example.org", false},
        // A default written out is not the same as none.
        {"sip:bob@example.org", "sip:bob@example.org:5060", false},
        {"sip:bob@example.org", "sip:bob@example.org;transport=udp", false},
        {"sip:bob@example.org", "sip:bob@example.org;user=phone", false},
        {"sip:bob@example.org", "sip:bob@example.org;maddr=127.0.0.9", false},
        {"sip:bob@example.org;ttl=1", "sip:bob@example.org", false},
        {"sip:bob@example.org;color=red", "sip:bob@example.org;color=blue", false},
        {"sip:bob@example.org", "sip:bob@example.org?subject=hi", false},
        {"sip:bob@example.org?subject=hi", "sip:bob@example.org?subject=Hi", false},
        {"sip:bob@example.org", "sips:bob@example.org", false},
        {"sip:bob@example.org", "sip:bob@example.net", false},
        {"sip:bob@127.0.0.1", "sip:bob@localhost", false},
        {"sip:bob@example.org:5060", "sip:bob@example.org:5061", false},
        {"tel:+15550100", "tel:+15550101", false},
        {"tel:+15550100", "sip:+15550100@example.org", false},
    };
    for (const auto &c : cases) {
        const sipua::UriPtr a = parse(c.a);
        const sipua::UriPtr b = parse(c.b);
        // Both are dereferenced below, so a null pointer has to end the test here.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(sipua::same_uri(*a, *b), c.same) << c.a << " / " << c.b;
        // The swapped call catches a comparison that walks the parameters of its first argument
        // alone: ttl stands on the left in its row, maddr on the right.
        EXPECT_EQ(sipua::same_uri(*b, *a), c.same) << c.b << " / " << c.a;
    }
}
