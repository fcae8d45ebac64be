// Wire tests of the registrar and the gate: the driver's SIP layer listens on 127.0.0.1 at a
// free port; raw peers on other loopback addresses stand for phones and gateways. Each turn
// runs the driver's own dispatch on the layer's events, as the event loop does, until a
// request outside dialogs has been handled.
#pragma once

#include <string>

#include "tests/fixtures/sip_peer.h"
#include "tests/unit/registrar/registrar_fixture.h"

class RegistrarWire : public RegistrarTest {
  protected:
    RegistrarWire();

    // Dispatches events until a request outside dialogs was handled; false at the time-out.
    bool turn();
    // A REGISTER from `peer` for `to` (From `from`), with `headers` (CRLF-terminated lines).
    std::string register_text(sip_test::SipPeer &peer, const std::string &from,
                              const std::string &to, const std::string &call_id, int cseq,
                              const std::string &headers);
    // An Authorization header line answering `nonce` for `method` sent to the driver.
    std::string credentials(const std::string &user, const std::string &password,
                            const std::string &method, const std::string &nonce,
                            const char *header = "Authorization");
    // Sends, handles, and returns the final answer of that status (empty otherwise).
    sip_test::Received exchange(sip_test::SipPeer &peer, const std::string &text, int status);
    // The nonce of a challenge header of the given name, checked for its form, its realm and
    // whether it says stale=true.
    std::string challenge_nonce(const sip_test::Received &answer,
                                const char *header = "WWW-Authenticate",
                                const std::string &realm = "vorn", bool stale = false);

    std::string request_uri() const { return "sip:127.0.0.1:" + std::to_string(driver_port); }

    int driver_port = 0;
};
