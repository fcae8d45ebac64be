// Message builders: responses to received requests, requests outside dialogs, and the
// headers every message of ours carries (Via, User-Agent, Contact).
#include <cstring>

#include "sipua/checks.h"
#include "sipua/local_address.h"
#include "sipua/stack.h"

namespace sipua {
namespace {

bool is_empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

}  // namespace

// Digits only: the cast to an unsigned type rules out a minus sign. build_request uses the result
// as the whole Call-ID.
std::string Stack::Impl::random_number() {
    return std::to_string(static_cast<uint32_t>(random()));
}

// A host learned from a response wins while learn_port is set. Otherwise the guess is cached, so
// building several messages in a row does not look the address up each time.
std::string Stack::Impl::local_host() {
    if (learn_port && !learned_host.empty()) {
        return learned_host;
    }
    // Guessed again once a second, so that a change of the machine's address still shows in
    // our messages within a second.
    const auto now = std::chrono::steady_clock::now();
    // An empty guess is not cached: the next call tries again at once, as it does after a change
    // of gateway.
    if (guessed_host.empty() || guessed_for != gateway ||
        now - guessed_at >= std::chrono::seconds(1)) {
        guessed_host = guess_local_ipv4(gateway);
        guessed_for = gateway;
        guessed_at = now;
    }
    return guessed_host;
}

// Port and host are learned separately: after a response that gave only an rport, this returns the
// learned port while local_host still guesses.
int Stack::Impl::local_port() {
    return learn_port && learned_port != 0 ? learned_port : bound_port;
}

// Each call draws a new branch, so each request opens its own transaction. The bare rport asks the
// peer to fill in the port it saw, which learn_address reads back.
void Stack::Impl::add_via(osip_message_t *request) {
    const std::string via = "SIP/2.0/UDP " + local_host() + ":" + std::to_string(local_port()) +
                            (use_rport ? ";rport" : "") + ";branch=" + new_branch();
    osip_message_set_via(request, via.c_str());
}

void Stack::Impl::add_user_agent(osip_message_t *message) {
    if (!user_agent.empty()) {
        osip_message_set_user_agent(message, user_agent.c_str());
    }
}

// User "100" at host h and port 5060 gives <sip:100@h:5060>; a null or empty user gives
// <sip:h:5060>, without the "@".
void Stack::Impl::add_contact(osip_message_t *message, const char *user) {
    const std::string user_part = is_empty(user) ? "" : std::string(user) + "@";
    const std::string contact =
        "<sip:" + user_part + local_host() + ":" + std::to_string(local_port()) + ">";
    osip_message_set_contact(message, contact.c_str());
}

MessagePtr Stack::Impl::build_response(const osip_message_t &request, int status,
                                       const std::string &to_tag) {
    osip_message_t *created = nullptr;
    osip_message_init(&created);
    MessagePtr response(created);
    // The message frees its strings itself, so literals are handed over as osip_strdup copies.
    osip_message_set_version(created, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(created, status);
    const char *reason = status == 101 ? "Dialog Establishement" : osip_message_get_reason(status);
    osip_message_set_reason_phrase(created, osip_strdup(reason != nullptr ? reason : "Unknown"));
    osip_from_clone(request.from, &created->from);
    osip_to_clone(request.to, &created->to);
    // A tag already in To belongs to an existing dialog and must stay, or the peer could not match
    // the response. An empty to_tag leaves To as received.
    if (!to_tag.empty() && tag_of(created->to) == nullptr) {
        osip_to_set_tag(created->to, osip_strdup(to_tag.c_str()));
    }
    osip_call_id_clone(request.call_id, &created->call_id);
    osip_cseq_clone(request.cseq, &created->cseq);
    // The Vias are copied in their order, as the response travels back along them.
    osip_list_clone(&request.vias, &created->vias,
                    reinterpret_cast<int (*)(void *, void **)>(&osip_via_clone));
    add_user_agent(created);
    return response;
}

// `request` is assigned only on success; on BAD_PARAMETER it stays as it was and `built` frees the
// partial message.
int Stack::Impl::build_request(MessagePtr *request, const char *method, const char *to,
                               const char *from, const char *route) {
    if (is_empty(method) || is_empty(to) || is_empty(from)) {
        return BAD_PARAMETER;
    }
    osip_message_t *created = nullptr;
    osip_message_init(&created);
    MessagePtr built(created);
    osip_message_set_method(created, osip_strdup(method));
    osip_message_set_version(created, osip_strdup("SIP/2.0"));
    // The To URI needs a host because it also becomes the Request-URI below; From only needs a
    // URI.
    if (osip_message_set_to(created, to) != 0 || created->to == nullptr ||
        created->to->url == nullptr || created->to->url->host == nullptr ||
        osip_message_set_from(created, from) != 0 || created->from == nullptr ||
        created->from->url == nullptr) {
        return BAD_PARAMETER;
    }
    if (!is_empty(route) && osip_message_set_route(created, route) != 0) {
        return BAD_PARAMETER;
    }
    osip_from_set_tag(created->from, osip_strdup(new_tag().c_str()));
    osip_uri_t *uri = nullptr;
    // A clone, since the message frees its Request-URI and its To header separately.
    osip_uri_clone(created->to->url, &uri);
    osip_message_set_uri(created, uri);
    osip_message_set_call_id(created, random_number().c_str());
    osip_message_set_cseq(created, (std::string("20 ") + method).c_str());
    add_via(created);
    osip_message_set_max_forwards(created, "70");
    add_user_agent(created);
    *request = std::move(built);
    return OK;
}

// The topmost Via of a response is the one we put on the request, now carrying what the peer saw
// as our source.
void Stack::Impl::learn_address(const osip_message_t &response) {
    const osip_via_t *via = static_cast<const osip_via_t *>(osip_list_get(&response.vias, 0));
    if (!learn_port || via == nullptr) {
        return;
    }
    const char *rport = parameter_value(&via->via_params, "rport");
    const char *received = parameter_value(&via->via_params, "received");
    // An rport of 0, 70000 or plain text keeps the port learned before.
    if (rport != nullptr && atoi(rport) > 0 && atoi(rport) <= 65535) {
        learned_port = atoi(rport);
    }
    if (received != nullptr && received[0] != '\0') {
        learned_host = received;
    }
}

}  // namespace sipua
