// Admission: attribution, trusted agents by their real address, digest credentials, nonces.
#include "auth/nonces.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

const char *const nonce = "0a1b2c3d";

class Gate : public RegistrarTest {
  protected:
    Gate() {
        configure(agent_item("alice", {{"password", "secret"}}) +
                      agent_item("gw", {{"auth-mode", "trusted"}, {"ip", "127.0.0.2"}}),
                  "<realm>vorn</realm>");
    }
    void issue(const std::string &value) {
        if (!driver.nonces) {
            driver.nonces.reset(new NonceTable());
        }
        driver.nonces->add(value, clock_now, 300);
    }
    std::string response(const char *method, const char *password, const char *used_nonce,
                         const char *uri = "sip:127.0.0.1") {
        char out[33];
        driver.build_auth_digest(out, "vorn", method, uri, used_nonce, "alice", password);
        return out;
    }
    // A request from alice's phone at 10.0.0.5 with `credentials` (full header lines).
    bool check(const std::string &method, const std::string &credentials,
               int type = sipua::EXOSIP_MESSAGE_NEW) {
        return driver.sip_check_auth(
            request_event(request_text(method, "10.0.0.5", "alice", "alice", credentials), type)
                .get());
    }
    std::string authorization(const std::string &parameters,
                              const std::string &header = "Authorization") {
        return header + ": Digest " + parameters + "\r\n";
    }
    std::string good_parameters(const std::string &method = "REGISTER") {
        return "username=\"alice\", realm=\"vorn\", nonce=\"" + std::string(nonce) +
               "\", uri=\"sip:127.0.0.1\", response=\"" +
               response(method.c_str(), "secret", nonce) + "\", algorithm=MD5";
    }
};

TEST_F(Gate, CorrectCredentialsAreAdmittedAgainAndAgain) {
    issue(nonce);
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters())));
    clock_now += 299;
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters())));
    EXPECT_TRUE(check("REGISTER", authorization(good_parameters(), "Proxy-Authorization")));
}

TEST_F(Gate, WrongCredentialsAreDenied) {
    issue(nonce);
    std::string upper = response("REGISTER", "secret", nonce);
    for (char &c : upper) {
        c = static_cast<char>(toupper(c));
    }
    // With qop=auth a client hashes HA1:nonce:nc:cnonce:qop:HA2.
    const std::string qop_response =
        response("REGISTER", "secret", (std::string(nonce) + ":00000001:xyz:auth").c_str());
    const std::string base = "username=\"alice\", realm=\"vorn\", nonce=\"" + std::string(nonce) +
                             "\", uri=\"sip:127.0.0.1\", ";
    const std::string cases[] = {
        base + "response=\"" + response("REGISTER", "wrong", nonce) + "\"",
        base + "response=\"" + upper + "\"",
        base + "response=\"" + qop_response + "\", qop=auth, nc=00000001, cnonce=\"xyz\"",
        base + "response=\"" + response("INVITE", "secret", nonce) + "\"",  // another method
        base + "response=\"" + response("REGISTER", "secret", nonce).substr(0, 31) + "\"",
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

TEST_F(Gate, EachMissingParameterIsMalformed) {
    issue(nonce);
    const char *names[] = {"username", "realm", "nonce", "uri", "response"};
    for (const char *missing : names) {
        std::string parameters;
        const std::pair<const char *, std::string> all[] = {
            {"username", "\"alice\""},
            {"realm", "\"vorn\""},
            {"nonce", std::string("\"") + nonce + "\""},
            {"uri", "\"sip:127.0.0.1\""},
            {"response", "\"" + response("REGISTER", "secret", nonce) + "\""}};
        for (const auto &[name, value] : all) {
            if (std::string(name) != missing) {
                parameters += (parameters.empty() ? "" : ", ") + std::string(name) + "=" + value;
            }
        }
        host.clear();
        EXPECT_FALSE(check("REGISTER", authorization(parameters))) << missing;
        EXPECT_TRUE(host.has_log("received malformed sip authentication (missing realm?)", "error"))
            << missing;
    }
}

TEST_F(Gate, NoncesMustBeOursAndYoungerThanTheirLifetime) {
    EXPECT_FALSE(check("REGISTER", authorization(good_parameters())));  // never issued
    EXPECT_TRUE(host.has_log("Stale or unknown nonce for AOR 'alice'", "info"));
    EXPECT_FALSE(host.has_log("Access denied for AOR 'alice'"));

    issue(nonce);
    clock_now += 300;
    EXPECT_FALSE(check("REGISTER", authorization(good_parameters())));

    configure(agent_item("alice", {{"password", "secret"}}),
              "<realm>vorn</realm><nonce-lifetime>10</nonce-lifetime>");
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
    binding.expire = static_cast<int32_t>(clock_now + 7200);
    driver.sip_store_binding(driver.aor_table.at("alice"), binding);
    issue(nonce);
    clock_now += 3600;
    EXPECT_FALSE(check("INVITE", authorization(good_parameters("INVITE"), "Proxy-Authorization")));
    EXPECT_TRUE(check("INVITE", authorization(good_parameters("INVITE"), "Proxy-Authorization"),
                      sipua::EXOSIP_CALL_ACK));
}

TEST_F(Gate, NoCredentialsAreRefusedSilently) {
    issue(nonce);
    host.clear();
    EXPECT_FALSE(check("REGISTER", ""));
    // The parser drops a header whose values are not quoted strings.
    EXPECT_FALSE(check(
        "REGISTER",
        authorization("username=alice, realm=vorn, nonce=" + std::string(nonce) +
                      ", uri=sip:127.0.0.1, response=" + response("REGISTER", "secret", nonce))));
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(Gate, TrustedAgentsAreKnownByTheirRealAddressOnly) {
    const auto from = [&](const std::string &via, const std::string &user) {
        return driver.sip_check_auth(
            request_event(request_text("INVITE", via, user, "alice")).get());
    };
    EXPECT_TRUE(from("127.0.0.2", "anyone"));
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
    EXPECT_FALSE(check("OPTIONS", authorization(good_parameters("OPTIONS"))));
    EXPECT_TRUE(host.has_log("Cannot locate any valid AOR for the request.", "warn"));
}

}  // namespace
