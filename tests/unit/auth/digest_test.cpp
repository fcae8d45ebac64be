// The digest response, the nonce drawing, the challenge header, and the nonce table.
#include <regex>
#include <set>

#include "auth/nonces.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

// Exercises the driver's digest helpers directly, then the challenge header they feed, and last
// the nonce table by itself. The challenge tests close the loop: they read the nonce back out of
// the printed header and look it up in the driver's own table. The table tests pass issue times
// and the current time as plain numbers, so lifetimes are checked without waiting.
class Digest : public RegistrarTest {};

// The expected values are the digest without qop, MD5 over HA1:nonce:HA2. The last row shows that
// empty parts are hashed like others, with just the colons left between them, and do not make the
// call fail.
TEST_F(Digest, ResponseVectors) {
    const struct {
        const char *realm, *method, *uri, *nonce, *username, *password, *response;
    } cases[] = {
        {"testrealm@host.com", "GET", "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
         "Mufasa", "CircleOfLife", "1949323746fe6a43ef61f9606e7febea"},
        {"vorn", "REGISTER", "sip:127.0.0.1", "0a1b2c3d", "alice", "secret",
         "13bc61d75d43a38f433017352d6c26a0"},
        {"", "INVITE", "", "", "", "", "cc042d9cfefdb5ac35ac3f4820cd3f21"},
    };
    for (const auto &c : cases) {
        // Room for 32 hex digits and the terminating zero; the call is given no size, so a smaller
        // buffer would be overrun.
        char out[33];
        driver.build_auth_digest(out, c.realm, c.method, c.uri, c.nonce, c.username, c.password);
        EXPECT_STREQ(out, c.response) << c.username;
    }
}

TEST_F(Digest, NoncesAreLowerCaseHexOfTheAskedLength) {
    std::set<std::string> drawn;
    for (int i = 0; i < 20; ++i) {
        char nonce[9];
        // The size counts the terminating zero: 9 bytes give 8 digits.
        ASSERT_TRUE(driver.generate_fakemd5(nonce, sizeof nonce));
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{8}"))) << nonce;
        drawn.insert(nonce);
    }
    // Two equal draws are possible by chance, so the test asks just that the 20 draws are not all
    // the same.
    EXPECT_GT(drawn.size(), 1u);
    // With room for the terminator alone, no digit is drawn; the 'x' put there first proves that
    // the zero was written.
    char empty[1] = {'x'};
    ASSERT_TRUE(driver.generate_fakemd5(empty, 1));
    EXPECT_EQ(empty[0], '\0');
}

struct ChallengeCase {
    const char *kind;
    const char *realm;
    // As printed in the header, with the enclosing quotes: the realm a"b must come out as "a\"b".
    const char *expected_realm;
    bool stale;
};

// googletest finds this overload by the argument's type and uses it to name the case in a failure.
void PrintTo(const ChallengeCase &c, std::ostream *out) {
    *out << c.kind << " realm '" << c.realm << "'" << (c.stale ? " stale" : "");
}

class Challenge : public Digest, public ::testing::WithParamInterface<ChallengeCase> {};

TEST_P(Challenge, CarriesRealmNonceAndAlgorithm) {
    const ChallengeCase &c = GetParam();
    configure("", std::string("<realm>") + c.realm + "</realm>");
    osip_message_t *made = nullptr;
    osip_message_init(&made);
    sipua::MessagePtr answer(made);
    driver.sip_build_auth_request(answer.get(), c.kind, true, c.stale);

    const bool proxy = std::string(c.kind) == "proxy";
    EXPECT_EQ(osip_list_size(&answer->proxy_authenticates), proxy ? 1 : 0);
    EXPECT_EQ(osip_list_size(&answer->www_authenticates), proxy ? 0 : 1);
    // libosip2 uses one structure for both kinds of challenge, so the same cast and the same
    // printing call serve either list.
    auto *header = static_cast<osip_www_authenticate_t *>(
        osip_list_get(proxy ? &answer->proxy_authenticates : &answer->www_authenticates, 0));
    ASSERT_NE(header, nullptr);
    char *text = nullptr;
    ASSERT_EQ(osip_www_authenticate_to_str(header, &text), 0);
    const std::string printed = sipua::OsipString(text).get();
    std::smatch found;
    // The whole text has to match, so this also fixes the order of the parameters and rules out
    // further ones such as qop; stale may appear just in the stale cases.
    ASSERT_TRUE(
        std::regex_match(printed, found,
                         std::regex(std::string("Digest realm=(.*), nonce=\"([0-9a-f]{8})\", ") +
                                    (c.stale ? "stale=true, " : "") + "algorithm=MD5")))
        << printed;
    EXPECT_EQ(found[1].str(), c.expected_realm);
    ASSERT_TRUE(driver.nonces);
    EXPECT_TRUE(driver.nonces->valid(found[2].str(), clock_now, 300));
}

INSTANTIATE_TEST_SUITE_P(Cases, Challenge,
                         ::testing::Values(ChallengeCase{"www", "vorn", "\"vorn\"", false},
                                           ChallengeCase{"proxy", "vorn", "\"vorn\"", false},
                                           ChallengeCase{"www", "", "\"\"", false},
                                           ChallengeCase{"www", "a\"b", "\"a\\\"b\"", false},
                                           ChallengeCase{"www", "vorn", "\"vorn\"", true},
                                           ChallengeCase{"proxy", "vorn", "\"vorn\"", true}));

TEST_F(Digest, AChallengeNotToBeAnsweredKeepsNoNonce) {
    osip_message_t *made = nullptr;
    osip_message_init(&made);
    sipua::MessagePtr answer(made);
    driver.sip_build_auth_request(answer.get(), "www", false, false);
    EXPECT_EQ(osip_list_size(&answer->www_authenticates), 1);
    // The header still carries a nonce parameter's challenge, but nothing is remembered; a driver
    // that has no table yet passes too.
    EXPECT_TRUE(!driver.nonces || driver.nonces->size() == 0);
}

TEST(NonceTable, LifetimeAndCapacity) {
    NonceTable table(3);
    table.add("00000001", 100, 300);
    // Issued at 100 for 300 seconds: at 399 the age is 299 and it holds, at 400 the age has
    // reached 300 and it is over.
    EXPECT_TRUE(table.valid("00000001", 399, 300));
    EXPECT_FALSE(table.valid("00000001", 400, 300));
    EXPECT_FALSE(table.valid("00000002", 100, 300));

    table.add("00000002", 101, 300);
    table.add("00000003", 102, 300);
    table.add("00000004", 103, 300);  // full: the oldest goes
    EXPECT_FALSE(table.valid("00000001", 103, 300));
    EXPECT_TRUE(table.valid("00000002", 103, 300));
    EXPECT_EQ(table.size(), 3u);

    table.add("00000005", 500, 300);  // the others are past their lifetime
    EXPECT_EQ(table.size(), 1u);
    // At 850 this nonce is 250 seconds old counted from 600, but 350 from its first issue at 500,
    // which would be too old. Together with the next two it fills the three places exactly, so
    // none is pushed out.
    table.add("00000005", 600, 300);  // drawn again: its latest issue counts
    table.add("00000006", 601, 300);
    table.add("00000007", 602, 300);
    EXPECT_TRUE(table.valid("00000005", 850, 300));
}

TEST(NonceTable, OnlyItsOwnFormIsANonce) {
    NonceTable table;
    table.add("0a1b2c3d", 100, 300);
    table.add("ffffffff", 100, 300);
    EXPECT_TRUE(table.valid("0a1b2c3d", 100, 300));
    EXPECT_TRUE(table.valid("ffffffff", 100, 300));
    // The same number written otherwise, or a nonce with more or fewer digits, is not one issued.
    for (const char *presented :
         {"0A1B2C3D", "a1b2c3d", "00a1b2c3d", "0a1b2c3d ", "", "0x1b2c3d"}) {
        // "a1b2c3d" has the value of the issued nonce without its leading zero, and "0x1b2c3d" has
        // the right length but a prefix that number parsers may accept; a comparison by value
        // alone would let such forms through.
        EXPECT_FALSE(table.valid(presented, 100, 300)) << presented;
    }
    // Text that is not eight hex digits is ignored when added, so the count stays at two.
    table.add("not-ours", 100, 300);
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
