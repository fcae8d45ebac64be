// Non-INVITE transactions: the answers to ours become events, and answers to the peer's go
// out through their server transaction, a final one only once.
#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"

namespace sipua {

int answer_event_type(int base, const osip_message_t *response) {
    if (response == nullptr) {
        return base + 3;
    }
    if (response->status_code < 200) {
        return base;
    }
    return base + response->status_code / 100 - 1;
}

void Stack::Impl::on_non_invite_answer(osip_transaction_t *osip_transaction,
                                       osip_message_t *response) {
    Transaction *transaction = find_transaction(osip_transaction->transactionid);
    if (transaction == nullptr) {
        return;
    }
    if (response != nullptr) {
        learn_address(*response);
    }
    if (transaction->role == Role::Automatic) {
        return;  // a CANCEL, or a BYE the layer sent on its own
    }
    const bool in_call = transaction->role == Role::Call;
    EventIds ids = ids_of(*transaction);
    if (in_call && MSG_IS_BYE(osip_transaction->orig_request)) {
        ids.did = -1;  // the dialog is over
    }
    const int base = in_call ? EXOSIP_CALL_MESSAGE_PROCEEDING : EXOSIP_MESSAGE_PROCEEDING;
    queue_event(answer_event_type(base, response), ids, osip_transaction->orig_request, response);
}

void Stack::Impl::answer_automatically(Transaction &transaction, const osip_message_t &request,
                                       int status) {
    transaction.role = Role::Automatic;
    transaction.final_sent = status >= 200;
    send_on_transaction(transaction,
                        build_response(request, status, status > 100 ? new_tag() : ""));
}

int Stack::Impl::send_server_answer(Transaction &transaction, int status, MessagePtr answer) {
    if (transaction.final_sent) {
        return WRONG_STATE;
    }
    if (!answer) {
        // Only final answers can be built without the caller's message.
        if (status < 200 || status > 699) {
            return BAD_PARAMETER;
        }
        answer = build_answer(transaction, status);
    }
    if (!MSG_IS_RESPONSE(answer.get()) || answer->status_code > 699) {
        return BAD_PARAMETER;
    }
    transaction.final_sent = answer->status_code >= 200;
    send_on_transaction(transaction, std::move(answer));
    run_osip();
    wake();
    return OK;
}

MessagePtr Stack::Impl::build_answer(Transaction &transaction, int status) {
    const osip_message_t &request = *transaction.osip->orig_request;
    if (transaction.local_tag.empty() && tag_of(request.to) == nullptr) {
        transaction.local_tag = new_tag();
    }
    return build_response(request, status, status > 100 ? transaction.local_tag : "");
}

}  // namespace sipua
