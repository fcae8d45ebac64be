// Admission: attribution, trusted agents by their real address, digest credentials, nonces.
#include "auth/nonces.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

// Puts requests, written as SIP text and wrapped in events, through the driver's admission check
// and looks at both the decision and the log line that explains it. The credentials are computed
// with the driver's own digest function, so a denial here is about the rules around the hash, not
// the hash itself. Nonces are put into the driver's table by hand at the fixture's clock, and
// tests age them by moving that clock. Tests that compare log lines clear the log first, so that
// what they find belongs to the request just checked.
const char *const nonce = "0a1b2c3d";
const std::string request_uri = "sip:alice@127.0.0.1";  // that of every request check() makes

class Gate : public RegistrarTest {
  protected:
    Gate() {
        configure(agent_item("alice", {{"password", "secret"}}) +
                      agent_item("gw", {{"auth-mode", "trusted"}, {"ip", "127.0.0.2"}}),
                  "<realm>vorn</realm>");
    }
    // Stores the nonce as if a challenge had just carried it, making the table when the driver has
    // none. Issuing the same value again restarts its age, which later steps of a test rely on.
    void issue(const std::string &value) {
        if (!driver.nonces) {
            driver.nonces.reset(new NonceTable());
        }
        driver.nonces->add(value, clock_now, 300);
    }
    // Realm and user are fixed to those of alice; the nonce goes into the hash as it stands, so a
    // caller can pass a longer text in its place.
    std::string response(const char *method, const char *password, const char *used_nonce,
                         const std::string &uri = request_uri) {
        char out[33];
        driver.build_auth_digest(out, "vorn", method, uri.c_str(), used_nonce, "alice", password);
        return out;
    }
    // A request from alice's phone at 10.0.0.5 with `credentials` (full header lines).
    bool check(const std::string &method, const std::string &credentials,
               int type = sipua::EXOSIP_MESSAGE_NEW) {
        // The type says what the event reports, which may differ from the request it carries: an
        // ACK event is checked with the INVITE's text.
        return driver.sip_check_auth(
            request_event(request_text(method, "10.0.0.5", "alice", "alice", credentials), type)
                .get());
    }
    std::string authorization(const std::string &parameters,
                              const std::string &header = "Authorization") {
        // The line ends with its own CRLF, so two headers can be joined by plain concatenation.
        return header + ": Digest " + parameters + "\r\n";
    }
    // The method is part of the hash, so it must be the one given to check(); a REGISTER's
    // parameters on an INVITE would be denied.
    std::string good_parameters(const std::string &method = "REGISTER") {
        return "username=\"alice\", realm=\"vorn\", nonce=\"" + std::string(nonce) + "\", uri=\"" +
               request_uri + "\", response=\"" + response(method.c_str(), "secret", nonce) +
               "\", algorithm=MD5";
    }
};

TEST_F(Gate, CorrectCredentialsAreAdmittedAgainAndAgain) {
    issue(nonce);
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters())));
    // One second short of the 300 at which the nonce ends. The earlier success has not used it up,
    // and the same header passes again.
    clock_now += 299;
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters())));
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters(), "Proxy-Authorization")));
}

TEST_F(Gate, WrongCredentialsAreDenied) {
    issue(nonce);
    // The same digits in capitals: the response is compared as text, not as a hex number.
    std::string upper = response("REGISTER", "secret", nonce);
    for (char &c : upper) {
        c = static_cast<char>(toupper(c));
    }
    // With qop=auth a client hashes HA1:nonce:nc:cnonce:qop:HA2.
    const std::string qop_response =
        response("REGISTER", "secret", (std::string(nonce) + ":00000001:xyz:auth").c_str());
    const std::string base = "username=\"alice\", realm=\"vorn\", nonce=\"" + std::string(nonce) +
                             "\", uri=\"" + request_uri + "\", ";
    // The first wrong value is the password, then the letter case, the qop form and the method.
    // Next come 31 and 33 digits, since a response must match in full length, and last a correct
    // MD5 response labelled with another algorithm.
    const std::string cases[] = {
        base + "response=\"" + response("REGISTER", "wrong", nonce) + "\"",
        base + "response=\"" + upper + "\"",
        base + "response=\"" + qop_response + "\", qop=auth, nc=00000001, cnonce=\"xyz\"",
        base + "response=\"" + response("INVITE", "secret", nonce) + "\"",  // another method
        base + "response=\"" + response("REGISTER", "secret", nonce).substr(0, 31) + "\"",
        base + "response=\"" + response("REGISTER", "secret", nonce) + "0\"",
        base + "response=\"" + response("REGISTER", "secret", nonce) + "\", algorithm=SHA-256",
    };
    for (const std::string &parameters : cases) {
        host.clear();
        EXPECT_FALSE(check("REGISTER", authorization(parameters))) << parameters;
        EXPECT_TRUE(host.has_log("Access denied for AOR 'alice'", "warn")) << parameters;
    }
    // Only the Authorization header counts when both are present.
    EXPECT_FALSE(check("REGISTER", authorization(cases[0]) +
                                       authorization(good_parameters(), "Proxy-Authorization")));
}

// The parameters of an Authorization header whose response is right for what it presents.
struct Presented {
    std::string username = "alice";
    std::string realm = "vorn";
    std::string uri = request_uri;
    std::string password = "secret";
    std::string after_response;     // appended to the response
    std::string algorithm = "MD5";  // none when empty
};

class GateCredentials : public Gate {
  protected:
    // The response is computed from the presented values themselves, so it stays consistent with a
    // changed realm, URI or user. A denial then shows that the value was checked against the
    // configuration or the request, rather than that the hash failed to match.
    std::string parameters(const Presented &p) {
        char out[33];
        driver.build_auth_digest(out, p.realm.c_str(), "REGISTER", p.uri.c_str(), nonce,
                                 p.username.c_str(), p.password.c_str());
        return "username=\"" + p.username + "\", realm=\"" + p.realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + p.uri + "\", response=\"" + out + p.after_response + "\"" +
               (p.algorithm.empty() ? "" : ", algorithm=" + p.algorithm);
    }
    // A REGISTER of `agent` from 10.0.0.5 carrying those credentials.
    bool admitted(const Presented &p, const std::string &agent = "alice") {
        // A fresh issue for each call keeps the nonce's age from being the reason of a denial.
        issue(nonce);
        host.clear();
        return driver.sip_check_auth(
            request_event(
                request_text("REGISTER", "10.0.0.5", agent, agent, authorization(parameters(p))))
                .get());
    }
};

TEST_F(GateCredentials, OnlyCredentialsForThisRealmUserAndRequestPass) {
    // Each case changes one parameter of what the challenge asked for.
    const struct {
        // A pointer to member lets a row name the one field it changes, so rows need not repeat
        // the values that stay good.
        std::string Presented::*field;  // null: nothing changed
        std::string value;
        bool admitted;
    } cases[] = {
        {nullptr, "", true},
        {&Presented::algorithm, "", true},
        {&Presented::algorithm, "md5", true},
        {&Presented::uri, "sip:%61lice@127.0.0.1", true},  // the same URI written otherwise
        {&Presented::realm, "elsewhere", false},
        {&Presented::realm, "VORN", false},
        {&Presented::uri, "sip:evil", false},
        {&Presented::uri, "sip:alice@127.0.0.1:5060", false},
        {&Presented::uri, "no uri", false},
        {&Presented::username, "nobody", false},
        {&Presented::after_response, std::string(1000, 'a'), false},
        {&Presented::after_response, "0", false},
        {&Presented::algorithm, "SHA-256", false},
        {&Presented::algorithm, "MD5-sess", false},
    };
    // In the rows, %61 is an escaped "a", so that URI equals the request's once decoded, although
    // its response is hashed over the text as written. An added port 5060 does make a different
    // URI, and realm case matters while the algorithm's does not. The 1000 extra characters show
    // that an overlong response is refused like a short excess.
    for (const auto &c : cases) {
        // Starts from good values for each row, so no change carries over to the next.
        Presented presented;
        if (c.field != nullptr) {
            presented.*c.field = c.value;
        }
        const std::string what = parameters(presented);
        EXPECT_EQ(admitted(presented), c.admitted) << what;
        // Checked both ways: a denial must leave the warning, and an admission must not.
        EXPECT_EQ(host.has_log("Access denied for AOR 'alice'", "warn"), !c.admitted) << what;
    }
}

TEST_F(GateCredentials, TheRealmIsTheOneConfiguredNow) {
    ASSERT_TRUE(admitted({}));
    configure(agent_item("alice", {{"password", "secret"}}), "<realm>renamed</realm>");
    // The response is still right for the realm "vorn", and the nonce is fresh; it fails because
    // the realm is compared with the new configuration. The same password passes once the client
    // uses the new name.
    EXPECT_FALSE(admitted({}));
    Presented renamed;
    renamed.realm = "renamed";
    EXPECT_TRUE(admitted(renamed));
}

TEST_F(GateCredentials, TheUserIsTheAuthenticationUserWhenOneIsSet) {
    configure(agent_item("alice", {{"password", "secret"}, {"authuser", "a-1001"}}),
              "<realm>vorn</realm>");
    // The agent's own name no longer works as the digest user. The request is still sent as alice
    // in both checks, so finding the agent and naming the digest user are separate steps.
    EXPECT_FALSE(admitted({}));
    Presented by_authuser;
    by_authuser.username = "a-1001";
    EXPECT_TRUE(admitted(by_authuser));
}

// Without a password, or for a trusted agent away from its address, the expected response
// is one anybody can compute: nothing is admitted by digest.
TEST_F(GateCredentials, AgentsWithoutAPasswordAreNeverAdmittedByDigest) {
    configure(agent_item("open", {}) + agent_item("gw", {{"auth-mode", "trusted"},
                                                         {"ip", "127.0.0.2"},
                                                         {"password", "secret"}}),
              "<realm>vorn</realm>");
    for (const std::string agent : {"open", "gw"}) {
        for (const std::string password : {"", "secret"}) {
            Presented presented;
            presented.username = agent;
            presented.password = password;
            EXPECT_FALSE(admitted(presented, agent)) << agent << " with '" << password << "'";
            EXPECT_TRUE(host.has_log("Access denied for AOR '" + agent + "'", "warn")) << agent;
        }
    }
}

TEST_F(Gate, EachMissingParameterIsMalformed) {
    issue(nonce);
    const char *names[] = {"username", "realm", "nonce", "uri", "response"};
    for (const char *missing : names) {
        std::string parameters;
        const std::pair<const char *, std::string> all[] = {
            {"username", "\"alice\""},
            {"realm", "\"vorn\""},
            {"nonce", std::string("\"") + nonce + "\""},
            {"uri", "\"" + request_uri + "\""},
            {"response", "\"" + response("REGISTER", "secret", nonce) + "\""}};
        for (const auto &[name, value] : all) {
            if (std::string(name) != missing) {
                // The comma is added just when something precedes, so leaving out username, the
                // first one, does not leave a stray comma that would spoil the header for another
                // reason.
                parameters += (parameters.empty() ? "" : ", ") + std::string(name) + "=" + value;
            }
        }
        host.clear();
        EXPECT_FALSE(check("REGISTER", authorization(parameters))) << missing;
        // One message covers all five cases, whatever its wording suggests: a missing nonce is
        // logged like a missing realm, and as an error rather than as a denial.
        EXPECT_TRUE(host.has_log("received malformed sip authentication (missing realm?)", "error"))
            << missing;
    }
}

TEST_F(Gate, NoncesMustBeOursAndYoungerThanTheirLifetime) {
    EXPECT_FALSE(check("REGISTER", authorization(good_parameters())));  // never issued
    EXPECT_TRUE(host.has_log("Stale or unknown nonce for AOR 'alice'", "info"));
    // A right response with an unknown nonce is told apart from wrong credentials: it is logged as
    // info, without the denial warning.
    EXPECT_FALSE(host.has_log("Access denied for AOR 'alice'"));

    issue(nonce);
    // No lifetime is configured at this point, so the default applies: an age of exactly 300 is
    // already too old.
    clock_now += 300;
    EXPECT_FALSE(check("REGISTER", authorization(good_parameters())));

    configure(agent_item("alice", {{"password", "secret"}}),
              "<realm>vorn</realm><nonce-lifetime>10</nonce-lifetime>");
    // Issued anew, since the clock has moved 300 seconds; with the lifetime of 10 now configured,
    // it holds at an age of 9 and fails at 10.
    issue(nonce);
    clock_now += 9;
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters())));
    clock_now += 1;
    EXPECT_FALSE(check("REGISTER", authorization(good_parameters())));
}

TEST_F(Gate, TheAcknowledgedInvitesCredentialsHoldWhateverTheNoncesAge) {
    // Found through its binding, as a phone's INVITE is.
    driver.aor_table.at("alice").link_mode = "user";
    sip_contact_entry_t binding;
    binding.username = "alice";
    binding.ip = "10.0.0.5";
    // Must outlast the 3600 seconds the clock is moved below. With an expired binding the caller
    // might not be found at all, and the test would no longer be about the nonce.
    binding.expire = static_cast<int32_t>(clock_now + 7200);
    driver.sip_store_binding(driver.aor_table.at("alice"), binding);
    issue(nonce);
    clock_now += 3600;
    // The same header is given twice, at the same nonce age. As a new INVITE it is refused; as the
    // ACK of an INVITE it passes, so just the event type makes the difference.
    EXPECT_FALSE(check("INVITE", authorization(good_parameters("INVITE"), "Proxy-Authorization")));
    EXPECT_TRUE(check("INVITE", authorization(good_parameters("INVITE"), "Proxy-Authorization"),
                      sipua::EXOSIP_CALL_ACK));
}

TEST_F(Gate, AnAckWithinACallOfOursNeedsNoCredentials) {
    // A phone's re-INVITE (hold, resume) carries no credentials, nor does its ACK; the event
    // of that ACK carries the re-INVITE. The call exists only because its INVITE was admitted.
    const std::string reinvite = "INVITE";
    EXPECT_FALSE(check(reinvite, "", sipua::EXOSIP_CALL_ACK)) << "no call: no dialog of ours";
    {
        // The table of calls is changed under the global lock, and the block ends before check()
        // runs, so the lock is not held during the check.
        VORN_GlobalLock lock;
        // The key has to equal the Call-ID in the request text, as that is how the ACK is matched
        // to a call.
        driver.calls["abc"] = new VORN_Call(&driver, "abc");  // the Call-ID of check()'s requests
    }
    EXPECT_TRUE(check(reinvite, "", sipua::EXOSIP_CALL_ACK));
    EXPECT_FALSE(check(reinvite, "")) << "a new INVITE with that Call-ID is still challenged";
    // Nor does the existing call open the way for other methods: the exemption needs the ACK event
    // as well as the call.
    EXPECT_FALSE(check("MESSAGE", ""));
}

TEST_F(Gate, NoCredentialsAreRefusedSilently) {
    issue(nonce);
    host.clear();
    // A request without credentials is the ordinary first step of a digest exchange, so it must be
    // refused without a log line.
    EXPECT_FALSE(check("REGISTER", ""));
    // The parser drops a header whose values are not quoted strings.
    EXPECT_FALSE(
        check("REGISTER", authorization("username=alice, realm=vorn, nonce=" + std::string(nonce) +
                                        ", uri=" + request_uri +
                                        ", response=" + response("REGISTER", "secret", nonce))));
    // Looks at the whole log, so both refusals must have been silent. The header with unquoted
    // values counts as no header, unlike one that arrives with a parameter missing, which is
    // logged as an error.
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(Gate, TrustedAgentsAreKnownByTheirRealAddressOnly) {
    // The first argument goes into the Via as it stands, so it can carry a received parameter, the
    // address the request really came from.
    const auto from = [&](const std::string &via, const std::string &user) {
        return driver.sip_check_auth(
            request_event(request_text("INVITE", via, user, "alice")).get());
    };
    EXPECT_TRUE(from("127.0.0.2", "anyone"));
    // The received address outweighs the written one. "anyone" is no configured agent, so the
    // address alone leads to gw.
    EXPECT_TRUE(from("127.0.0.5;received=127.0.0.2", "anyone"));
    // The address written only in the Via: nobody is attributed.
    host.clear();
    EXPECT_FALSE(from("127.0.0.2;received=127.0.0.9", "anyone"));
    EXPECT_TRUE(host.has_log("Cannot locate any valid AOR for the request.", "warn"));
    // A REGISTER matched to the trusted agent by its name from elsewhere must authenticate.
    EXPECT_FALSE(driver.sip_check_auth(
        request_event(request_text("REGISTER", "127.0.0.9", "gw", "gw")).get()));
}

TEST_F(Gate, OnlyARegisterIsAttributedByItsFromUser) {
    issue(nonce);
    host.clear();
    // The credentials are right for OPTIONS and the nonce is fresh, but no agent is found for the
    // request, so they do not help; the log names that reason and not a denial for alice.
    EXPECT_FALSE(check("OPTIONS", authorization(good_parameters("OPTIONS"))));
    EXPECT_TRUE(host.has_log("Cannot locate any valid AOR for the request.", "warn"));
}

}  // namespace
