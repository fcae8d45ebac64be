// The gate on the wire: trusted agents by the address a packet came from, challenges to
// requests nobody can answer, nonce lifetimes, and the 407 of the call gate.
#include "auth/nonces.h"
#include "tests/unit/registrar/wire_fixture.h"

namespace {

using namespace std::chrono_literals;

class GateWire : public RegistrarWire {
  protected:
    GateWire() {
        configure(agent_item("alice", {{"password", "secret"}}) +
                      agent_item("gw", {{"auth-mode", "trusted"}, {"ip", "127.0.0.3"}}),
                  "<realm>vorn</realm>");
    }
    // A REGISTER for gw whose top Via names `via_host` (the peer's port), sent by `peer`.
    std::string gateway_register(sip_test::SipPeer &peer, const std::string &via_host,
                                 const std::string &via_parameters = "") {
        std::string text =
            register_text(peer, "gw", "gw", "gw1", 1, "Contact: <sip:gw@127.0.0.3>;expires=60\r\n");
        // The colon is part of the match, so the port after it stays the peer's. If the text were
        // not found, replace() would throw and the test would fail.
        const std::string real = "SIP/2.0/UDP " + peer.address() + ":";
        const auto at = text.find(real);
        text.replace(at, real.size(), "SIP/2.0/UDP " + via_host + ":");
        if (!via_parameters.empty()) {
            // Placed before the branch, so the addition becomes a parameter of the top Via.
            text.insert(text.find(";branch="), via_parameters);
        }
        return text;
    }
    // An INVITE from `phone` as alice, known through a binding from its address as a
    // registered phone's INVITE is, without credentials; the call gate's verdict on it.
    bool invite_through_gate(sip_test::SipPeer &phone) {
        driver.aor_table.at("alice").link_mode = "user";
        bind("alice", "alice", phone.address());

        phone.target(driver_port);
        // The phone's port is part of the Call-ID, so phones on different ports start different
        // calls.
        phone.send("INVITE sip:100@127.0.0.1:" + std::to_string(driver_port) +
                   " SIP/2.0\r\nVia: " + phone.via() +
                   "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=a\r\n"
                   "To: <sip:100@127.0.0.1>\r\nCall-ID: inv-" +
                   std::to_string(phone.port()) +
                   "\r\nCSeq: 1 INVITE\r\n"
                   "Contact: <sip:alice@127.0.0.2>\r\nContent-Length: 0\r\n\r\n");
        // Up to 100 waits of 50 ms, some 5 s in all; other events are passed over.
        for (int i = 0; i < 100; ++i) {
            sipua::EventPtr event = driver.sip->event_wait(0, 50);
            if (event && event->type == sipua::EXOSIP_CALL_INVITE) {
                return driver.sip_require_auth(event.get(), "call");
            }
        }
        // GoogleTest's fatal assertions need a function that returns nothing, so the failure is
        // recorded and false returned.
        ADD_FAILURE() << "no INVITE event";
        return false;
    }
};

TEST_F(GateWire, ATrustedAgentIsAdmittedFromItsAddressWithoutCredentials) {
    sip_test::SipPeer gateway("127.0.0.3");
    exchange(gateway, gateway_register(gateway, "127.0.0.3"), 200);
    EXPECT_TRUE(driver.sip_contact_exists("gw", "gw"));
}

TEST_F(GateWire, ATrustedAddressOnlyInTheViaIsChallenged) {
    sip_test::SipPeer intruder("127.0.0.4");
    // The Via names the trusted address, but the packet comes from 127.0.0.4. The sender gets a
    // challenge like anyone else, and no contact is stored.
    EXPECT_NE(challenge_nonce(exchange(intruder, gateway_register(intruder, "127.0.0.3"), 401)),
              "");
    EXPECT_FALSE(driver.sip_contact_exists("gw", "gw"));
}

TEST_F(GateWire, AReceivedParameterWrittenByTheSenderIsNotBelieved) {
    sip_test::SipPeer intruder("127.0.0.4");
    // Here the Via host is the true one and only the received parameter is forged. The address
    // seen by the receiver must win over the one written in the message.
    exchange(intruder, gateway_register(intruder, "127.0.0.4", ";received=127.0.0.3"), 401);
    EXPECT_FALSE(driver.sip_contact_exists("gw", "gw"));
}

// The digest of an empty password is anybody's to compute: it must not pass for gw.
TEST_F(GateWire, ATrustedAgentCannotBeImpersonatedFromElsewhere) {
    sip_test::SipPeer intruder("127.0.0.9");
    const std::string nonce =
        challenge_nonce(exchange(intruder, gateway_register(intruder, intruder.address()), 401));
    // The driver keeps a nonce only for a challenge that can be answered, and none can be for gw
    // away from its own address.
    EXPECT_TRUE(!driver.nonces || !driver.nonces->valid(nonce, clock_now, 300))
        << "no answer to that challenge can pass: its nonce is not kept";
    std::string answered = gateway_register(intruder, intruder.address());
    // Put in front of Content-Length, so the credentials land among the headers.
    answered.insert(answered.find("Content-Length"), credentials("gw", "", "REGISTER", nonce));
    exchange(intruder, answered, 401);
    EXPECT_TRUE(host.has_log("Access denied for AOR 'gw'", "warn"));
    EXPECT_FALSE(driver.sip_contact_exists("gw", "gw"));

    // The same attempt with a MESSAGE: it must get a 401 too, and its text must not reach the host
    // as an event.
    const std::string message = "MESSAGE " + request_uri() + " SIP/2.0\r\nVia: " + intruder.via() +
                                "\r\nMax-Forwards: 70\r\nFrom: <sip:gw@127.0.0.3>;tag=m\r\n"
                                "To: <sip:alice@127.0.0.1>\r\nCall-ID: msg1\r\n"
                                "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n" +
                                credentials("gw", "", "MESSAGE", nonce) +
                                "Content-Length: 2\r\n\r\nhi";
    exchange(intruder, message, 401);
    EXPECT_TRUE(delivered_events().empty());
}

// Each answer to a real challenge has the right digest for what it presents, but presents
// something the challenge did not ask for.
TEST_F(GateWire, CredentialsForAnotherRealmUserOrRequestAreRefused) {
    sip_test::SipPeer phone("127.0.0.2");
    const std::string contact = "Contact: <sip:alice@127.0.0.2>;expires=60\r\n";
    // The defaults match the challenge, except uri, which each user fills in from the fixture's
    // request_uri().
    struct Answer {
        std::string realm = "vorn";
        std::string uri;
        std::string user = "alice";
        std::string after_response;
        std::string algorithm = "MD5";
    };
    // All the REGISTERs share the Call-ID "r", so each needs a higher CSeq than the one before.
    // answer() uses two numbers per call.
    int cseq = 1;
    // Challenged in `challenge_realm`, then answered as `a` says.
    const auto answer = [&](const Answer &a, const std::string &challenge_realm, int status) {
        const std::string nonce = challenge_nonce(
            exchange(phone, register_text(phone, "alice", "alice", "r", cseq++, contact), 401),
            "WWW-Authenticate", challenge_realm);
        char response[33];
        driver.build_auth_digest(response, a.realm.c_str(), "REGISTER", a.uri.c_str(),
                                 nonce.c_str(), a.user.c_str(), "secret");
        const std::string header = "Authorization: Digest username=\"" + a.user + "\", realm=\"" +
                                   a.realm + "\", nonce=\"" + nonce + "\", uri=\"" + a.uri +
                                   "\", response=\"" + response + a.after_response +
                                   "\", algorithm=" + a.algorithm + "\r\n";
        exchange(phone, register_text(phone, "alice", "alice", "r", cseq++, contact + header),
                 status);
    };
    // Each of the five differs from a right answer in one field, and its digest is computed from
    // the changed values.
    Answer forged[5];
    for (Answer &f : forged) {
        f.uri = request_uri();
    }
    forged[0].realm = "elsewhere";
    forged[1].uri = "sip:evil";
    forged[2].user = "nobody";
    forged[3].after_response = std::string(1000, '0');
    forged[4].algorithm = "SHA-256";
    for (const Answer &f : forged) {
        answer(f, "vorn", 401);
    }
    EXPECT_FALSE(driver.sip_contact_exists("alice", "alice"));

    configure(agent_item("alice", {{"password", "secret"}}), "<realm>renamed</realm>");
    Answer renamed;
    renamed.uri = request_uri();
    // The nonce comes from a challenge in the new realm, so the old realm name is all that is
    // wrong. With the name changed as well, the same user and password are accepted.
    answer(renamed, "renamed", 401);  // the realm before the reload
    renamed.realm = "renamed";
    answer(renamed, "renamed", 200);
}

TEST_F(GateWire, AnswersGoToTheRealSourceWhateverTheViaNames) {
    sip_test::SipPeer intruder("127.0.0.9");
    sip_test::SipPeer elsewhere("127.0.0.77");
    // Shares the sender's address but has a port of its own, which shows whether an answer follows
    // a forged rport.
    sip_test::SipPeer same_host("127.0.0.9");
    const std::string forged[] = {
        ";maddr=" + elsewhere.address(),
        ";rport=" + std::to_string(same_host.port()),
        ";maddr=" + elsewhere.address() + ";rport=" + std::to_string(elsewhere.port()),
    };
    for (const std::string &parameters : forged) {
        // The 401 must arrive at the socket that sent the request. The other two are then watched
        // for 100 ms each, as a stray answer would show up there.
        exchange(intruder, gateway_register(intruder, intruder.address(), parameters), 401);
        EXPECT_EQ(elsewhere.count_arriving(100ms), 0) << parameters;
        EXPECT_EQ(same_host.count_arriving(100ms), 0) << parameters;
    }
}

TEST_F(GateWire, ARequestOfNoAgentIsChallengedWithANonceThatIsNotKept) {
    sip_test::SipPeer stranger("127.0.0.5");
    const std::string options = "OPTIONS " + request_uri() + " SIP/2.0\r\nVia: " + stranger.via() +
                                "\r\nMax-Forwards: 70\r\nFrom: <sip:nobody@127.0.0.5>;tag=n\r\n"
                                "To: <sip:alice@127.0.0.1>\r\nCall-ID: opt1\r\n"
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    EXPECT_NE(challenge_nonce(exchange(stranger, options, 401)), "");
    EXPECT_TRUE(host.has_log("Cannot locate any valid AOR for the request.", "warn"));
    EXPECT_TRUE(!driver.nonces || driver.nonces->size() == 0);
}

TEST_F(GateWire, AChallengesNonceServesUntilItsLifetimeEnds) {
    sip_test::SipPeer phone("127.0.0.2");
    const std::string contact = "Contact: <sip:alice@127.0.0.2>;expires=600\r\n";
    const std::string nonce = challenge_nonce(
        exchange(phone, register_text(phone, "alice", "alice", "r", 1, contact), 401));
    exchange(phone,
             register_text(phone, "alice", "alice", "r", 2,
                           contact + credentials("alice", "secret", "REGISTER", nonce)),
             200);
    // Moves the age to 299 s, the last second at which the nonce serves. Being used does not
    // prolong it: one second later it is refused.
    clock_now += 299;
    exchange(phone,
             register_text(phone, "alice", "alice", "r", 3,
                           contact + credentials("alice", "secret", "REGISTER", nonce)),
             200);
    clock_now += 1;
    // The last argument asks for a challenge marked stale, which tells the phone that only its
    // nonce was too old.
    const std::string renewed = challenge_nonce(
        exchange(phone,
                 register_text(phone, "alice", "alice", "r", 4,
                               contact + credentials("alice", "secret", "REGISTER", nonce)),
                 401),
        "WWW-Authenticate", "vorn", true);
    EXPECT_NE(renewed, nonce);
    exchange(phone,
             register_text(phone, "alice", "alice", "r", 5,
                           contact + credentials("alice", "secret", "REGISTER", renewed)),
             200);
}

// A restarted driver knows none of the nonces it issued before: a phone's next request, with
// the right response over its old nonce, is challenged as stale, and the phone retries with
// the new nonce without asking for a password. A wrong response is never stale.
TEST_F(GateWire, ARightResponseOverAnUnknownNonceIsChallengedAsStale) {
    sip_test::SipPeer phone("127.0.0.2");
    const std::string contact = "Contact: <sip:alice@127.0.0.2>;expires=600\r\n";
    int cseq = 1;
    // Presents a nonce as it is, without fetching a challenge first, so that one nonce can be used
    // on both sides of the restart.
    const auto answer = [&](const std::string &password, const std::string &nonce, int status) {
        return exchange(phone,
                        register_text(phone, "alice", "alice", "r", cseq++,
                                      contact + credentials("alice", password, "REGISTER", nonce)),
                        status);
    };
    const std::string issued = challenge_nonce(
        exchange(phone, register_text(phone, "alice", "alice", "r", cseq++, contact), 401));
    answer("secret", issued, 200);

    driver.nonces.reset();  // what a restart loses
    const std::string renewed =
        challenge_nonce(answer("secret", issued, 401), "WWW-Authenticate", "vorn", true);
    // The same lost nonce with a wrong password gets an ordinary challenge: the response has to be
    // right before the nonce's age matters.
    EXPECT_EQ(challenge_nonce(answer("guess", issued, 401)).size(), 8u);
    // The failed attempt in between does not use up the renewed nonce.
    answer("secret", renewed, 200);
}

TEST_F(GateWire, AnInviteWithoutCredentialsGetsAProxyChallenge) {
    sip_test::SipPeer phone("127.0.0.2");
    // The call gate sends the 407 itself and returns false, so the answer is already on its way
    // when the phone starts to wait.
    EXPECT_FALSE(invite_through_gate(phone));
    const sip_test::Received answer = phone.wait_for_response(407, 5s);
    ASSERT_TRUE(answer);
    const std::string nonce = challenge_nonce(answer, "Proxy-Authenticate");
    // Unlike the nonce sent to a stranger, this one is kept, because alice has a password and can
    // answer.
    EXPECT_TRUE(driver.nonces && driver.nonces->valid(nonce, clock_now, 300));
}

// Phones take the automatic 101 of a new INVITE for ringing, even when a challenge follows:
// it is sent unless "sip.dont-use-101" is on.
TEST_F(GateWire, TheAutomatic101BeforeAChallengeFollowsTheConfiguration) {
    // The setting is compared with case: "TRUE" does not turn it on, so the 101 is still sent.
    const struct {
        const char *setting;
        bool sends_101;
    } cases[] = {
        {"", true},
        {"<dont-use-101>true</dont-use-101>", false},
        {"<dont-use-101>TRUE</dont-use-101>", true},
    };
    for (const auto &c : cases) {
        configure(agent_item("alice", {{"password", "secret"}}),
                  std::string("<realm>vorn</realm>") + c.setting);
        driver.transport_started = true;  // the fixture's layer listens already
        vorn_map command, result;
        driver.apply_config(&command, &result);
        // Stops at a refused configuration, which could otherwise pass for one that makes no
        // difference.
        ASSERT_EQ(result["_command"], "ok") << c.setting;

        // A new phone for each case, so answers belonging to the previous call are not read here.
        sip_test::SipPeer phone("127.0.0.2");
        EXPECT_FALSE(invite_through_gate(phone));
        bool provisional_101 = false;
        // Reads the answers in the order they come, up to ten, until the 407. A 101 seen on the
        // way is remembered, since it comes before the final answer.
        for (int i = 0; i < 10; ++i) {
            const sip_test::Received answer = phone.wait_for_any(5s);
            ASSERT_TRUE(answer) << c.setting;
            provisional_101 = provisional_101 || answer->status_code == 101;
            if (answer->status_code == 407) {
                break;
            }
        }
        EXPECT_EQ(provisional_101, c.sends_101) << c.setting;
    }
}

}  // namespace
