// Requests of ours inside a call's dialog: the ACK of a 2xx, and BYE, INFO, re-INVITE and the
// others, one pending client transaction per method at a time.
#include <cstring>

#include "sipua/stack.h"

namespace sipua {

// Only builds: the caller owns the ACK and passes it to call_send_ack. `*ack` is null when the
// dialog is not found.
int Stack::call_build_ack(int did, osip_message_t **ack) {
    std::lock_guard lock(impl->mutex);
    if (ack == nullptr) {
        return BAD_PARAMETER;
    }
    *ack = nullptr;
    Dialog *dialog = impl->find_call_dialog(did);
    if (dialog == nullptr) {
        return NOT_FOUND;
    }
    *ack = impl->build_in_dialog(*dialog, "ACK").release();
    return OK;
}

// Takes ownership before any check, so the message is used up even when an error is returned.
int Stack::call_send_ack(int did, osip_message_t *ack) {
    MessagePtr owned(ack);
    std::lock_guard lock(impl->mutex);
    Dialog *dialog = impl->find_call_dialog(did);
    if (dialog == nullptr) {
        return NOT_FOUND;
    }
    if (!owned || !MSG_IS_ACK(owned.get())) {
        return BAD_PARAMETER;
    }
    // The dialog keeps the ACK, so that repeat_ack can send the same message again.
    impl->send_ack(*dialog, std::move(owned));
    return OK;
}

int Stack::call_build_request(int did, const char *method, osip_message_t **request) {
    std::lock_guard lock(impl->mutex);
    if (request == nullptr) {
        return BAD_PARAMETER;
    }
    *request = nullptr;
    // Neither goes through here: ACK has its own pair of methods above, and a CANCEL belongs to a
    // pending INVITE.
    if (method == nullptr || method[0] == '\0' || strcmp(method, "ACK") == 0 ||
        strcmp(method, "CANCEL") == 0) {
        return BAD_PARAMETER;
    }
    Dialog *dialog = impl->find_call_dialog(did);
    if (dialog == nullptr) {
        return NOT_FOUND;
    }
    // Checked again in call_send_request, as the lock is released between building and sending.
    if (impl->has_pending_client(did, method)) {
        return WRONG_STATE;
    }
    *request = impl->build_in_dialog(*dialog, method).release();
    return OK;
}

int Stack::call_build_info(int did, osip_message_t **request) {
    return call_build_request(did, "INFO", request);
}

int Stack::call_send_request(int did, osip_message_t *request) {
    MessagePtr owned(request);
    std::lock_guard lock(impl->mutex);
    Dialog *dialog = impl->find_call_dialog(did);
    if (dialog == nullptr) {
        return NOT_FOUND;
    }
    // send_in_dialog reads the CSeq number without a check, so a request lacking one must stop
    // here.
    if (!owned || !MSG_IS_REQUEST(owned.get()) || owned->cseq == nullptr ||
        owned->cseq->number == nullptr || osip_list_get(&owned->vias, 0) == nullptr ||
        MSG_IS_ACK(owned.get()) || MSG_IS_CANCEL(owned.get())) {
        return BAD_PARAMETER;
    }
    if (impl->has_pending_client(did, owned->sip_method)) {
        return WRONG_STATE;
    }
    // Read now, because `owned` is empty after the move.
    const bool bye = MSG_IS_BYE(owned.get());
    Transaction *transaction = impl->send_in_dialog(*dialog, std::move(owned), Role::Call);
    if (transaction == nullptr) {
        return BAD_PARAMETER;
    }
    // Copied before the stack runs, so the result does not depend on the transaction still
    // existing afterwards.
    const int tid = transaction->osip->transactionid;
    if (bye) {
        // The dialog closes without waiting for the answer to the BYE; release_finished_calls
        // erases it only once no transaction holds it.
        impl->close_dialog(*dialog);
    }
    impl->run_for_caller();
    return tid;
}

}  // namespace sipua
