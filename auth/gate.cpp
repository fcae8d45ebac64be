// Admission of requests: trusted agents by their real address, every other agent with a
// password by a digest response computed with it over a nonce that the driver issued, for
// this driver's realm and the request's own URI.
#include <cstring>

#include "auth/nonces.h"
#include "driver/driver_sip.h"
#include "sipua/uri_compare.h"

namespace {

const size_t response_length = 32;

struct Verdict {
    bool admitted = false;
    // The request names an agent that digest credentials can admit: a challenge to it may be
    // answered, so its nonce is kept.
    bool answerable = false;
    // The response was right for a nonce that is unknown (issued before a restart) or too
    // old: the phone may retry with the new nonce without asking its user (RFC 2617 3.2.1).
    bool stale = false;
};

// The value as presented, without the quotes of a quoted-string; null stays null.
const char *unquoted(const char *text, std::string &storage) {
    if (text == nullptr) {
        return nullptr;
    }
    storage = text;
    if (!storage.empty() && storage.front() == '"') {
        storage = storage.size() >= 2 ? storage.substr(1, storage.size() - 2) : "";
    }
    return storage.c_str();
}

// Exactly 32 lower-case hexadecimal digits, the only form of an MD5 response.
bool digest_form(const char *response) {
    if (strlen(response) != response_length) {
        return false;
    }
    for (size_t i = 0; i < response_length; ++i) {
        const char c = response[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Compared without stopping at the first difference, so that the time taken does not tell
// how much of a guess was right.
bool same_response(const char *presented, const char *expected) {
    unsigned char difference = 0;
    for (size_t i = 0; i < response_length; ++i) {
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    }
    return difference == 0;
}

// The credentials' uri is the Request-URI, compared as URIs.
bool names_request_uri(osip_message_t *request, const char *uri) {
    osip_uri_t *parsed = nullptr;
    if (request->req_uri == nullptr || osip_uri_init(&parsed) != 0) {
        return false;
    }
    const sipua::UriPtr owned(parsed);
    return osip_uri_parse(parsed, uri) == 0 && sipua::same_uri(*parsed, *request->req_uri);
}

osip_authorization_t *credentials_of(osip_message_t *request) {
    osip_authorization_t *credentials = nullptr;
    if (osip_message_get_authorization(request, 0, &credentials) >= 0 && credentials != nullptr) {
        return credentials;
    }
    osip_proxy_authorization_t *proxy = nullptr;
    if (osip_message_get_proxy_authorization(request, 0, &proxy) >= 0) {
        return proxy;
    }
    return nullptr;
}

Verdict check(VORN_Driver_SIP &driver, sipua::Event *event) {
    Verdict verdict;
    osip_message_t *request = event->request;
    if (request == nullptr || request->sip_method == nullptr) {
        return verdict;
    }
    // The ACK of a dialog's 2xx, to a re-INVITE as to the INVITE that opened it: the dialog
    // became a call of ours only once its INVITE was admitted, and a phone gives the
    // re-INVITEs it was not challenged for (and their ACKs) no credentials.
    if (event->type == sipua::EXOSIP_CALL_ACK &&
        driver.get_call(driver.sip_get_msg_call_id(request)) != nullptr) {
        verdict.admitted = true;
        return verdict;
    }
    const bool registering = strcmp(request->sip_method, "REGISTER") == 0;
    const std::string name = driver.sip_get_aor_by_request(request, false, !registering);
    if (name.empty()) {
        driver.vorn_log("warn", "Cannot locate any valid AOR for the request.");
        return verdict;
    }
    const sip_aor_entry_t &agent = driver.aor_table[name];
    // A trusted agent is known by the address the packet really came from, not by a Via
    // host that the sender wrote.
    if (agent.auth_mode == "trusted" && agent.ip == driver.sip_get_source_address(request)) {
        verdict.admitted = true;
        return verdict;
    }
    // Reached from elsewhere, a trusted agent has no credentials to present; without a
    // password, the expected response would be computable by anyone.
    verdict.answerable = agent.auth_mode != "trusted" && !agent.password.empty();

    osip_authorization_t *credentials = credentials_of(request);
    if (credentials == nullptr) {
        return verdict;
    }
    std::string realm_text, nonce_text, uri_text, username_text, response_text, algorithm_text;
    const char *realm = unquoted(credentials->realm, realm_text);
    const char *nonce = unquoted(credentials->nonce, nonce_text);
    const char *uri = unquoted(credentials->uri, uri_text);
    const char *username = unquoted(credentials->username, username_text);
    const char *response = unquoted(credentials->response, response_text);
    const char *algorithm = unquoted(credentials->algorithm, algorithm_text);
    if (realm == nullptr || username == nullptr || uri == nullptr || response == nullptr ||
        nonce == nullptr) {
        driver.vorn_log("error", "received malformed sip authentication (missing realm?)");
        return verdict;
    }
    // What the challenge asked for, and nothing else: a response computed for another realm,
    // user or request is not one for this request, however right its digest.
    const std::string &user = agent.authuser.empty() ? name : agent.authuser;
    const bool as_challenged = realm == driver.config->get_value("sip.realm") && username == user &&
                               names_request_uri(request, uri) && digest_form(response) &&
                               (algorithm == nullptr || osip_strcasecmp(algorithm, "MD5") == 0);
    char expected[response_length + 1] = {};
    if (as_challenged) {
        driver.build_auth_digest(expected, realm, request->sip_method, uri, nonce, username,
                                 agent.password.c_str());
    }
    if (!verdict.answerable || !as_challenged || !same_response(response, expected)) {
        driver.vorn_log("warn", "Access denied for AOR '%s'", name.c_str());
        return verdict;
    }
    // The ACK carries the INVITE it acknowledges, whose credentials were checked when it
    // came: its nonce may have aged since.
    const bool fresh =
        event->type == sipua::EXOSIP_CALL_ACK ||
        (driver.nonces && driver.nonces->valid(nonce, driver.now(), nonce_lifetime(driver.config)));
    if (!fresh) {
        driver.vorn_log("info", "Stale or unknown nonce for AOR '%s'", name.c_str());
        verdict.stale = true;
        return verdict;
    }
    verdict.admitted = true;
    return verdict;
}

}  // namespace

bool VORN_Driver_SIP::sip_check_auth(sipua::Event *event) {
    return check(*this, event).admitted;
}

bool VORN_Driver_SIP::sip_require_auth(sipua::Event *event, const char *kind) {
    const Verdict verdict = check(*this, event);
    if (verdict.admitted) {
        return true;
    }
    const bool call = strcmp(kind, "call") == 0;
    const int status = call ? 407 : 401;
    osip_message_t *answer = nullptr;
    const int built = call ? sip->call_build_answer(event->tid, status, &answer)
                           : sip->message_build_answer(event->tid, status, &answer);
    if (built != 0 || answer == nullptr) {
        return false;
    }
    sip_build_auth_request(answer, call ? "proxy" : "www", verdict.answerable, verdict.stale);
    if (call) {
        sip->call_send_answer(event->tid, status, answer);
    } else {
        sip->message_send_answer(event->tid, status, answer);
    }
    return false;
}
