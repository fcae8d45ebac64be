// Incoming subscriptions: a new SUBSCRIBE gets a dialog from a 101 with a To tag and a
// Contact, and IN_SUBSCRIPTION_NEW; the caller answers it, and a refusal ends the dialog.
#include "sipua/stack.h"

namespace sipua {

void Stack::Impl::handle_new_subscription(OsipEventPtr event) {
    const osip_message_t *request = event->sip;
    Transaction *transaction = open_server_transaction(std::move(event), Role::Subscription);
    if (transaction == nullptr) {
        return;
    }
    if (osip_list_size(&request->contacts) == 0) {
        answer_automatically(*transaction, *request, 400);
        return;
    }
    transaction->local_tag = new_tag();
    MessagePtr provisional = build_response(*request, 101, transaction->local_tag);
    add_contact(provisional.get(), request->to->url->username);
    osip_dialog_t *created = nullptr;
    if (osip_dialog_init_as_uas(&created, const_cast<osip_message_t *>(request),
                                provisional.get()) != 0) {
        answer_automatically(*transaction, *request, 500);
        return;
    }
    attach(*transaction, 0, add_subscription_dialog(created).did);
    queue_event(EXOSIP_IN_SUBSCRIPTION_NEW, ids_of(*transaction), request, nullptr);
    if (!dont_send_101) {
        send_on_transaction(*transaction, std::move(provisional));
    }
}

MessagePtr Stack::Impl::build_dialog_answer(Transaction &transaction, int status) {
    MessagePtr answer = build_answer(transaction, status);
    if (status > 100 && status < 300) {
        add_contact(answer.get(), transaction.osip->orig_request->to->url->username);
    }
    return answer;
}

int Stack::insubscription_build_answer(int tid, int status, osip_message_t **answer) {
    std::lock_guard lock(impl->mutex);
    if (answer == nullptr || status < 100 || status > 699) {
        return BAD_PARAMETER;
    }
    *answer = nullptr;
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Subscription, &result);
    if (transaction == nullptr) {
        return result;
    }
    *answer = impl->build_dialog_answer(*transaction, status).release();
    return OK;
}

int Stack::insubscription_send_answer(int tid, int status, osip_message_t *answer) {
    MessagePtr owned(answer);
    std::lock_guard lock(impl->mutex);
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Subscription, &result);
    if (transaction == nullptr) {
        return result;
    }
    if (!owned) {
        // As for calls: a 2xx is built by the caller, who adds what it accepts.
        if (status < 100 || status > 699 || (status >= 200 && status < 300)) {
            return BAD_PARAMETER;
        }
        owned = impl->build_dialog_answer(*transaction, status);
    }
    const int sent_status = owned->status_code;
    const int did = transaction->did;  // the transaction may be gone once the answer is out
    result = impl->send_server_answer(*transaction, status, std::move(owned));
    if (result == OK && sent_status >= 300) {
        impl->erase_dialog(did);
    }
    return result;
}

}  // namespace sipua
