/*
 * Sets up the driver and the peer for the wire tests and moves messages between them. No event
 * loop runs here: a test sends a request or runs a command, dispatches the layer's events itself,
 * and then reads the answer or the host's event. The layer must listen before its port can be
 * given to the peer, and bob must be in the table before the registry is indexed.
 */
#include "tests/unit/messaging/messaging_wire.h"

#include "tests/fixtures/event_turns.h"

MessagingWire::MessagingWire() {
    EXPECT_EQ(driver.reload_config(), 0);
    driver.sip = sip_test::listening_stack();
    driver_port = driver.sip->listening_port();
    peer.target(driver_port);

    sip_aor_entry_t bob;
    bob.username = "bob";
    bob.auth_mode = "trusted";
    bob.ip = peer.address();
    bob.port = peer.port();
    driver.aor_table["bob"] = bob;
    driver.sip_index_registry();
}

// CSeq is fixed at 1, so callers tell requests apart by `call_id`. From and To must come in
// `headers`.
std::string MessagingWire::request_text(sip_test::SipPeer &sender, const std::string &method,
                                        const std::string &call_id, const std::string &headers,
                                        const std::string &body) {
    return method + " sip:alice@127.0.0.1:" + std::to_string(driver_port) +
           " SIP/2.0\r\nVia: " + sender.via() + "\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " +
           method + "\r\nMax-Forwards: 70\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

vorn_map MessagingWire::run_message(vorn_map command) {
    vorn_map result;
    VORN_GlobalLock lock;
    driver.execute_sip_message(&command, &result);
    return result;
}

bool MessagingWire::dispatch_until(std::initializer_list<int> types) {
    return sip_test::dispatch_until(driver, types, timeout);
}

bool MessagingWire::dispatch_next_request() {
    return dispatch_until({sipua::EXOSIP_MESSAGE_NEW, sipua::EXOSIP_IN_SUBSCRIPTION_NEW});
}

// Each wait has the full time-out again, so provisional answers prolong the total. Requests are
// dropped as well.
sip_test::Received MessagingWire::final_answer(sip_test::SipPeer &receiver) {
    for (;;) {
        sip_test::Received answer = receiver.wait_for_any(timeout);
        if (!answer || (MSG_IS_RESPONSE(answer.message.get()) && answer->status_code >= 200)) {
            return answer;
        }
    }
}
