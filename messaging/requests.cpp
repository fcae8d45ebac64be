// Requests outside dialogs: sorting them by method, OPTIONS, SUBSCRIBE, incoming chat
// messages, and the answers to the chat messages the driver sent, or their failures.
#include <cstring>

#include "driver/driver_sip.h"
#include "driver/sip_text.h"

namespace {

typedef void (VORN_Driver_SIP::*RequestHandler)(sipua::Event *event);

// Methods are compared exactly: "register" is not "REGISTER".
const struct {
    const char *method;
    RequestHandler handler;
} request_handlers[] = {
    {"REGISTER", &VORN_Driver_SIP::sip_on_register},
    {"MESSAGE", &VORN_Driver_SIP::sip_on_chat_message_received},
    {"OPTIONS", &VORN_Driver_SIP::sip_on_message_option},
};

// The methods of calls, besides the requests above: what else an OPTIONS answer allows.
const char *const call_methods[] = {"INVITE", "ACK", "CANCEL", "BYE", "INFO"};
// The bodies the driver reads: SDP in calls, DTMF in INFO, and text in chat messages.
const char accepted_types[] = "application/sdp, application/dtmf-relay, text/plain";

std::string allowed_methods() {
    std::string allow;
    const auto add = [&allow](const char *method) {
        allow += allow.empty() ? method : std::string(", ") + method;
    };
    for (const char *method : call_methods) {
        add(method);
    }
    for (const auto &entry : request_handlers) {
        add(entry.method);
    }
    return allow;
}

RequestHandler find_request_handler(const char *method) {
    if (method == nullptr) {
        return nullptr;
    }
    for (const auto &entry : request_handlers) {
        if (strcmp(entry.method, method) == 0) {
            return entry.handler;
        }
    }
    return nullptr;
}

// An answer that carries nothing of ours: the layer builds it whole.
void answer_request(sipua::Stack &sip, int tid, int status) {
    osip_message_t *answer = nullptr;
    sip.message_build_answer(tid, status, &answer);
    sip.message_send_answer(tid, status, answer);
}

}  // namespace

void VORN_Driver_SIP::sip_on_message_new(sipua::Event *event) {
    const char *method = event->request != nullptr ? event->request->sip_method : nullptr;
    if (RequestHandler handler = find_request_handler(method)) {
        (this->*handler)(event);
        return;
    }
    answer_request(*sip, event->tid, 501);
}

// The answer says what the driver takes (RFC 3261 section 11.2); it supports no extension, so
// Supported is empty.
void VORN_Driver_SIP::sip_on_message_option(sipua::Event *event) {
    // A proxy's probe: while draining, no new calls should come here.
    if (draining) {
        answer_request(*sip, event->tid, 503);
        return;
    }
    osip_message_t *answer = nullptr;
    if (sip->message_build_answer(event->tid, 200, &answer) == 0 && answer != nullptr) {
        osip_message_set_allow(answer, allowed_methods().c_str());
        osip_message_set_accept(answer, accepted_types);
        osip_message_set_header(answer, "Supported", "");
    }
    sip->message_send_answer(event->tid, 200, answer);
}

void VORN_Driver_SIP::sip_on_insubscription_new(sipua::Event *event) {
    osip_message_t *answer = nullptr;
    sip->insubscription_build_answer(event->tid, 501, &answer);
    sip->insubscription_send_answer(event->tid, 501, answer);
}

void VORN_Driver_SIP::sip_on_chat_message_received(sipua::Event *event) {
    osip_message_t *request = event->request;
    const std::string from = sip_get_msg_from(request);
    vorn_map message;
    message["event"] = "chatmessage-incoming-received";
    message["message-id"] = sip_get_msg_call_id(request);
    // The agent the gate admitted it as, so that a host can pass the message on between its
    // agents without trusting the From header.
    message["agent"] = sip_get_aor_by_request(request, false);
    message["from"] = sip_get_uri(from);
    message["to"] = sip_get_username(sip_get_msg_to(request));
    message["display-name"] = sip_get_displayname(from);
    message["text"] = first_body_text(request);
    raise_event(&message);
    answer_request(*sip, event->tid, 200);
}

void VORN_Driver_SIP::sip_on_chat_message_answered(sipua::Event *event) {
    vorn_map answered;
    answered["event"] = "chatmessage-outgoing-received";
    answered["message-id"] = sip_get_msg_call_id(event->request);
    raise_event(&answered);
}

void VORN_Driver_SIP::sip_on_chat_message_failed(sipua::Event *event) {
    vorn_map failed;
    failed["event"] = "chatmessage-outgoing-failed";
    failed["message-id"] = sip_get_msg_call_id(event->request);
    // No answer at all: the transaction timed out (RFC 3261 section 8.1.3.1 takes that as 408).
    const osip_message_t *answer = event->response;
    failed["code"] = std::to_string(answer != nullptr ? answer->status_code : 408);
    failed["reason"] = answer == nullptr                  ? "no answer"
                       : answer->reason_phrase != nullptr ? answer->reason_phrase
                                                          : "";
    raise_event(&failed);
}
