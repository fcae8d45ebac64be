/*
 * Plays one request and its answer at a time between a peer and the driver. exchange sends the
 * text, runs the driver's dispatch from the calling thread and then reads the answer;
 * challenge_nonce takes the nonce out of a challenge, and credentials turns it into the header for
 * the next request. The port read in the constructor ends up in request_uri, which must be the
 * same in the request line and in the digest.
 */
#include "tests/unit/registrar/wire_fixture.h"

#include <regex>

#include "tests/fixtures/event_turns.h"

RegistrarWire::RegistrarWire() {
    // Replaces the layer the base constructor started, which does not listen.
    driver.sip = sip_test::listening_stack();
    driver_port = driver.sip->listening_port();
}

bool RegistrarWire::turn() {
    return sip_test::dispatch_until(driver, {sipua::EXOSIP_MESSAGE_NEW});
}

std::string RegistrarWire::register_text(sip_test::SipPeer &peer, const std::string &from,
                                         const std::string &to, const std::string &call_id,
                                         int cseq, const std::string &headers) {
    return "REGISTER " + request_uri() + " SIP/2.0\r\nVia: " + peer.via() +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:" + from + "@127.0.0.1>;tag=" + from +
           "\r\nTo: <sip:" + to + "@127.0.0.1>\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n" + headers +
           "Content-Length: 0\r\n\r\n";
}

std::string RegistrarWire::credentials(const std::string &user, const std::string &password,
                                       const std::string &method, const std::string &nonce,
                                       const char *header) {
    // An MD5 digest in hex is 32 characters, plus the terminator.
    char response[33];
    driver.build_auth_digest(response, "vorn", method.c_str(), request_uri().c_str(), nonce.c_str(),
                             user.c_str(), password.c_str());
    return std::string(header) + ": Digest username=\"" + user + "\", realm=\"vorn\", nonce=\"" +
           nonce + "\", uri=\"" + request_uri() + "\", response=\"" + response +
           "\", algorithm=MD5\r\n";
}

sip_test::Received RegistrarWire::exchange(sip_test::SipPeer &peer, const std::string &text,
                                           int status) {
    peer.target(driver_port);
    peer.send(text);
    EXPECT_TRUE(turn()) << "the request did not reach the driver";
    // Does not ask for `status`, so that a wrong one is reported with the answer's text instead of
    // as a time-out.
    sip_test::Received answer = peer.wait_for_any(std::chrono::seconds(5));
    EXPECT_TRUE(answer) << "no answer";
    if (answer) {
        EXPECT_EQ(answer->status_code, status) << answer.text;
    }
    return answer;
}

std::string RegistrarWire::challenge_nonce(const sip_test::Received &answer, const char *header,
                                           const std::string &realm, bool stale) {
    std::smatch found;
    // `header` and `realm` enter the pattern as they are, so regex characters in them would act as
    // such. The nonce must be exactly eight lower-case hex digits: nonce="0a1b2c3d" yields
    // 0a1b2c3d.
    const std::regex challenge(std::string(header) + ": Digest realm=\"" + realm +
                               "\", nonce=\"([0-9a-f]{8})\", " + (stale ? "stale=true, " : "") +
                               "algorithm=MD5\r\n");
    if (!answer || !std::regex_search(answer.text, found, challenge)) {
        ADD_FAILURE() << "no challenge in:\n" << (answer ? answer.text : "(nothing)");
        return "";
    }
    return found[1].str();
}
