// Softphones on the wire: one that registers a contact user of its own and then sends as the
// agent's name, and one that restarts under a new contact user.
#include "tests/unit/registrar/wire_fixture.h"

namespace {

using namespace std::chrono_literals;

class PhoneWire : public RegistrarWire {
  protected:
    PhoneWire() {
        configure(agent_item("1001", {{"password", "secret"}, {"link-mode", "user"}}) +
                      agent_item("1002", {{"password", "other"}, {"link-mode", "user"}}),
                  "<realm>vorn</realm>");
    }

    // Challenged, then registered as 1001 with the right credentials under `contact_user`.
    void register_phone(sip_test::SipPeer &phone, const std::string &contact_user,
                        const std::string &call_id) {
        const std::string contact = "Contact: <sip:" + contact_user + "@" + phone.address() + ":" +
                                    std::to_string(phone.port()) + ">;expires=3600\r\n";
        const std::string nonce = challenge_nonce(
            exchange(phone, register_text(phone, "1001", "1001", call_id, 1, contact), 401));
        exchange(phone,
                 register_text(phone, "1001", "1001", call_id, 2,
                               contact + credentials("1001", "secret", "REGISTER", nonce)),
                 200);
    }

    // A request outside dialogs from 1001 to 1002 with `headers`.
    std::string request(sip_test::SipPeer &phone, const std::string &method, int cseq,
                        const std::string &headers) {
        return method + " " + request_uri() + " SIP/2.0\r\nVia: " + phone.via() +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:1001@127.0.0.1>;tag=p1\r\n"
               "To: <sip:1002@127.0.0.1>\r\nCall-ID: " +
               method + "-1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + headers +
               "Content-Length: 0\r\n\r\n";
    }
};

// The contact user is not the From user: the phone is known by the agent's name from the
// address it registered from, and its credentials are then checked.
TEST_F(PhoneWire, AContactUserOfItsOwnStillAttributesWhatThePhoneSends) {
    sip_test::SipPeer phone("127.0.0.2");
    register_phone(phone, "1001-0x55d4a1", "reg-1");
    host.clear();
    int cseq = 1;
    for (const std::string method : {"MESSAGE", "OPTIONS"}) {
        const std::string nonce =
            challenge_nonce(exchange(phone, request(phone, method, cseq++, ""), 401));
        exchange(phone,
                 request(phone, method, cseq++, credentials("1001", "secret", method, nonce)), 200);
        exchange(phone, request(phone, method, cseq++, credentials("1001", "guess", method, nonce)),
                 401);
    }
    EXPECT_FALSE(host.has_log("Cannot locate any valid AOR for the request."));
    EXPECT_TRUE(host.has_log("Access denied for AOR '1001'", "warn"));
    int messages = 0;
    for (const vorn_map &event : delivered_events()) {
        messages += event.at("event") == "chatmessage-incoming-received" ? 1 : 0;
    }
    EXPECT_EQ(messages, 1);

    // The agent's name from an address it never registered from is nobody's.
    sip_test::SipPeer elsewhere("127.0.0.4");
    exchange(elsewhere, request(elsewhere, "OPTIONS", cseq++, ""), 401);
    EXPECT_TRUE(host.has_log("Cannot locate any valid AOR for the request.", "warn"));
}

// The old binding stays until it expires, but the newer one is where the phone is now.
TEST_F(PhoneWire, APhoneRestartedUnderANewContactUserIsReachedAtOnce) {
    sip_test::SipPeer before("127.0.0.2");
    register_phone(before, "1001-0x55d4a1", "reg-1");
    clock_now += 5;
    sip_test::SipPeer after("127.0.0.2");
    register_phone(after, "1001-0x7f00b2", "reg-2");
    ASSERT_EQ(driver.aor_table.at("1001").contacts.size(), 2u);

    vorn_map command{{"from", "1002"}, {"to", "1001@127.0.0.1"}, {"text", "hello"}};
    vorn_map result;
    {
        VORN_GlobalLock lock;
        driver.execute_sip_message(&command, &result);
    }
    ASSERT_EQ(result["_command"], "ok");
    const sip_test::Received message = after.wait_for_request("MESSAGE");
    ASSERT_TRUE(message);
    EXPECT_EQ(sip_test::body(*message.message), "hello");
    after.respond(message, 200);
    EXPECT_EQ(before.count_arriving(200ms), 0);
}

}  // namespace
