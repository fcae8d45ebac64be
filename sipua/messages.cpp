// Requests outside dialogs: MESSAGE_NEW for the peer's (REGISTER, MESSAGE, OPTIONS, PUBLISH,
// unknown methods), answered by the caller; ours sent on a client transaction.
#include <cstring>

#include "sipua/stack.h"

namespace sipua {
namespace {

bool valid_status(int status) {
    return status >= 100 && status <= 699;
}

}  // namespace

// Nothing is sent here, unlike for an INVITE, which gets a 100 at once; the event therefore
// carries no response.
void Stack::Impl::handle_new_message(OsipEventPtr event) {
    const osip_message_t *request = event->sip;
    Transaction *transaction = open_server_transaction(std::move(event), Role::Message);
    if (transaction != nullptr) {
        queue_event(EXOSIP_MESSAGE_NEW, ids_of(*transaction), request, nullptr);
    }
}

int Stack::message_build_answer(int tid, int status, osip_message_t **answer) {
    std::lock_guard lock(impl->mutex);
    if (answer == nullptr || !valid_status(status)) {
        return BAD_PARAMETER;
    }
    *answer = nullptr;
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Message, &result);
    if (transaction == nullptr) {
        return result;
    }
    *answer = impl->build_answer(*transaction, status).release();
    return OK;
}

int Stack::message_send_answer(int tid, int status, osip_message_t *answer) {
    // The message belongs to the layer from here on, also when an error is returned.
    MessagePtr owned(answer);
    std::lock_guard lock(impl->mutex);
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Message, &result);
    if (transaction == nullptr) {
        return result;
    }
    // A null answer is accepted for final statuses: send_server_answer then builds one from the
    // status.
    return impl->send_server_answer(*transaction, status, std::move(owned));
}

int Stack::message_build_request(osip_message_t **request, const char *method, const char *to,
                                 const char *from, const char *route) {
    std::lock_guard lock(impl->mutex);
    if (request == nullptr) {
        return BAD_PARAMETER;
    }
    *request = nullptr;
    // INVITE has its own path through call_build_initial_invite, which also adds the Contact, and
    // an ACK never gets an answer that could be reported.
    if (method == nullptr || strcmp(method, "INVITE") == 0 || strcmp(method, "ACK") == 0) {
        return BAD_PARAMETER;
    }
    MessagePtr built;
    const int result = impl->build_request(&built, method, to, from, route);
    *request = built.release();
    return result;
}

int Stack::message_send_request(osip_message_t *request) {
    MessagePtr owned(request);
    std::lock_guard lock(impl->mutex);
    if (impl->osip == nullptr) {
        return WRONG_STATE;
    }
    // Repeats the method checks of message_build_request, because the caller may have changed the
    // message or made it some other way.
    if (!owned || !MSG_IS_REQUEST(owned.get()) || owned->cseq == nullptr ||
        osip_list_get(&owned->vias, 0) == nullptr || MSG_IS_INVITE(owned.get()) ||
        MSG_IS_ACK(owned.get())) {
        return BAD_PARAMETER;
    }
    if (impl->open_client_transaction(std::move(owned), Role::Message) == nullptr) {
        return BAD_PARAMETER;
    }
    impl->run_for_caller();
    // OK means only that the request was handed to a transaction. Its outcome comes later as an
    // event from on_non_invite_answer, where no answer at all also counts as an outcome.
    return OK;
}

}  // namespace sipua
