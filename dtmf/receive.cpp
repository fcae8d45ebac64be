// Requests within a call: INFO carries a DTMF digit to the host; every other method is
// refused. (Telephone-events in the stream reach the host through the RTP object's signals.)
#include <cstring>

#include "driver/driver_sip.h"
#include "driver/sip_text.h"
#include "dtmf/info_body.h"

namespace {

// The answer carries nothing of ours: the layer builds it whole.
void answer_in_call(sipua::Stack &sip, int tid, int status) {
    osip_message_t *answer = nullptr;
    if (sip.call_build_answer(tid, status, &answer) == 0 && answer != nullptr) {
        sip.call_send_answer(tid, status, answer);
    }
}

// The type and subtype of the request's Content-Type; "text/plain" without one.
std::string content_type_of(osip_message_t *request) {
    const osip_content_type_t *type = osip_message_get_content_type(request);
    if (type == nullptr) {
        return "text/plain";
    }
    return text_of(type->type) + "/" + text_of(type->subtype);
}

}  // namespace

void VORN_Driver_SIP::sip_on_call_message_new(sipua::Event *event) {
    const char *method = event->request != nullptr ? event->request->sip_method : nullptr;
    // Methods are compared exactly. The BYE that ends a call is reported here too, already
    // answered by the layer: its 501 goes nowhere.
    if (method != nullptr && strcmp(method, "INFO") == 0) {
        sip_on_call_info(event);
        return;
    }
    answer_in_call(*sip, event->tid, 501);
}

void VORN_Driver_SIP::sip_on_call_info(sipua::Event *event) {
    osip_message_t *request = event->request;
    const std::optional<char> digit =
        info_body_digit(content_type_of(request), first_body_text(request));
    if (digit) {
        vorn_map dtmf{{"event", "call-dtmf"},
                      {"call-id", sip_get_msg_call_id(request)},
                      {"code", std::string(1, *digit)}};
        raise_event(&dtmf);
    }
    // Also without a digit, so that the peer's transaction ends instead of repeating.
    answer_in_call(*sip, event->tid, 200);
}
