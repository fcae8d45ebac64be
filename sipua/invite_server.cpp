// The peer's INVITEs: a new one opens a call with an early dialog (100, then 101 with our To
// tag); a re-INVITE is checked against the dialog's other INVITEs; answers come from the caller.
#include "sipua/checks.h"
#include "sipua/stack.h"

namespace sipua {

// Deadlines are keyed by transaction id and shared by the peer's INVITEs and our initial one. A
// final answer cancels the entry under the same id.
void Stack::Impl::arm_invite_deadline(Transaction &invite) {
    invite_deadlines.set(invite.osip->transactionid,
                         Clock::now() + std::chrono::milliseconds(timing.unanswered_invite_ms));
}

void Stack::Impl::handle_new_invite(OsipEventPtr event) {
    // Taken before the event is moved away. The message has to outlive that move, because it is
    // read until the end of the method.
    const osip_message_t *request = event->sip;
    Transaction *invite = open_server_transaction(std::move(event), Role::Call);
    if (invite == nullptr) {
        return;
    }
    // The 100 goes out before any call state exists and carries no To tag, so it sets up no
    // dialog.
    send_on_transaction(*invite, build_response(*request, 100, ""));
    Call &call = add_call(true);
    call.invite_tid = invite->osip->transactionid;
    // Attached with did 0 first: if the dialog cannot be created below, answer_invite still finds
    // the call and records this transaction as answered.
    attach(*invite, call.cid, 0);
    // Must be set before build_call_answer, which copies it into each answer above 100. The dialog
    // is then initialised from that same tag.
    invite->local_tag = new_tag();
    // Built even when option 6 keeps it unsent: the dialog and later answers take its To tag.
    MessagePtr provisional = build_call_answer(*invite, 101);
    osip_dialog_t *created = nullptr;
    if (osip_dialog_init_as_uas(&created, const_cast<osip_message_t *>(request),
                                provisional.get()) != 0) {
        answer_invite(*invite, build_call_answer(*invite, 500));
        return;
    }
    attach(*invite, call.cid, add_dialog(call, created).did);
    arm_invite_deadline(*invite);
    // Has to come before the send, which moves provisional away and would leave a null pointer to
    // report.
    queue_event(EXOSIP_CALL_INVITE, ids_of(*invite), request, provisional.get());
    if (!dont_send_101) {
        send_on_transaction(*invite, std::move(provisional));
    }
}

void Stack::Impl::handle_reinvite(Dialog &dialog, OsipEventPtr event) {
    const osip_message_t *request = event->sip;
    Transaction *invite = open_server_transaction(std::move(event), Role::Call, &dialog);
    if (invite == nullptr) {
        return;
    }
    MessagePtr trying = build_response(*request, 100, "");
    // Sending consumes the 100, so a copy is kept for the event at the end.
    const MessagePtr reported = clone_message(trying.get());
    send_on_transaction(*invite, std::move(trying));
    if (unanswered_invite(dialog.did, invite->osip->transactionid) != nullptr) {
        // RFC 3261 section 14.2: an INVITE while an earlier one is unanswered.
        MessagePtr busy = build_call_answer(*invite, 500);
        osip_message_set_header(busy.get(), "Retry-After", "10");
        // The layer answers this one itself. It gives up Role::Call, the role that
        // call_build_answer and call_send_answer ask for.
        invite->role = Role::Automatic;
        answer_invite(*invite, std::move(busy));
        return;
    }
    // Both sides have sent a re-INVITE at the same time: 491 makes the peer try again later, while
    // ours goes on.
    if (has_pending_client(dialog.did, "INVITE")) {
        invite->role = Role::Automatic;
        answer_invite(*invite, build_call_answer(*invite, 491));
        return;
    }
    // Comes after both refusals, so a re-INVITE turned down with 500 or 491 leaves the remote
    // target as it was.
    refresh_remote_target(dialog, *request);
    arm_invite_deadline(*invite);
    queue_event(EXOSIP_CALL_REINVITE, ids_of(*invite), request, reported.get());
}

// What the answer carries depends on status and transaction type. For an INVITE, 100 gets no tag,
// 180 or 200 gets the tag, a Contact and the request's Record-Routes, and 486 gets the tag alone.
// A 200 to another request in the call also gets only the tag.
MessagePtr Stack::Impl::build_call_answer(Transaction &transaction, int status) {
    const osip_message_t &request = *transaction.osip->orig_request;
    MessagePtr answer = build_response(request, status, status > 100 ? transaction.local_tag : "");
    if (transaction.osip->ctx_type == IST && status > 100 && status < 300) {
        add_contact(answer.get(), request.to->url->username);
        osip_list_clone(&request.record_routes, &answer->record_routes,
                        reinterpret_cast<int (*)(void *, void **)>(&osip_record_route_clone));
    }
    return answer;
}

void Stack::Impl::start_2xx_retransmission(Dialog &dialog, const Transaction &transaction,
                                           const osip_message_t &answer) {
    const Clock::time_point now = Clock::now();
    // Copies are needed because answer_invite hands the answer itself to the transaction right
    // afterwards.
    dialog.answer_2xx = clone_message(&answer);
    dialog.answered_invite = clone_message(transaction.osip->orig_request);
    dialog.answered_tid = transaction.osip->transactionid;
    dialog.retransmit_interval_ms = timing.t1_ms;
    dialog.next_retransmit = now + std::chrono::milliseconds(timing.t1_ms);
    // With t1_ms at 500, the first repeat is due after 500 ms and the wait for the ACK ends after
    // 32 seconds.
    dialog.ack_deadline = now + std::chrono::milliseconds(64 * timing.t1_ms);
    schedule_2xx_timer(dialog);
}

// All bookkeeping precedes the send, which takes the answer away. A provisional status such as 180
// skips every block and is only sent; a 2xx confirms the dialog, and a refusal of the initial
// INVITE closes it.
void Stack::Impl::answer_invite(Transaction &invite, MessagePtr answer) {
    const int status = answer->status_code;
    const int tid = invite.osip->transactionid;
    Dialog *dialog = find_dialog(invite.did);
    Call *call = find_call(invite.cid);
    if (status >= 200) {
        invite.final_sent = true;
        invite_deadlines.cancel(tid);
        if (call != nullptr) {
            call->answered_invites.push_back(tid);
            answered_invites.insert(tid);
        }
    }
    if (status >= 200 && status < 300 && dialog != nullptr) {
        // The dialog counts as confirmed once we answer 2xx, not when the ACK arrives.
        osip_dialog_set_state(dialog->osip.get(), DIALOG_CONFIRMED);
        start_2xx_retransmission(*dialog, invite, *answer);
    }
    // A refused initial INVITE leaves no dialog, and its transaction, left to repeat the answer
    // and take the ACK, holds neither dialog nor call: a challenged INVITE costs no more than
    // a challenged REGISTER. A refused re-INVITE leaves the call as it was.
    if (status >= 300 && dialog != nullptr && call != nullptr && call->invite_tid == tid) {
        close_dialog(*dialog);
        attach(invite, 0, 0);
    }
    send_on_transaction(invite, std::move(answer));
}

// Only builds: nothing is sent and no state is marked final. On success the caller owns the
// message.
int Stack::call_build_answer(int tid, int status, osip_message_t **answer) {
    std::lock_guard lock(impl->mutex);
    if (answer == nullptr || status < 100 || status > 699) {
        return BAD_PARAMETER;
    }
    *answer = nullptr;
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Call, &result);
    if (transaction == nullptr) {
        return result;
    }
    const bool invite = transaction->osip->ctx_type == IST;
    // A 2xx to an INVITE confirms a dialog, so one must still exist. Refusals and provisional
    // answers can be built without it.
    if (invite && status >= 200 && status < 300 &&
        impl->find_call_dialog(transaction->did) == nullptr) {
        return WRONG_STATE;
    }
    *answer = impl->build_call_answer(*transaction, status).release();
    return OK;
}

int Stack::call_send_answer(int tid, int status, osip_message_t *answer) {
    // Ownership passes here at once, so the message is freed on every error return too and the
    // caller must not touch it again.
    MessagePtr owned(answer);
    std::lock_guard lock(impl->mutex);
    int result = OK;
    Transaction *transaction = impl->answerable(tid, Role::Call, &result);
    if (transaction == nullptr) {
        return result;
    }
    const bool invite = transaction->osip->ctx_type == IST;
    if (!invite) {
        // Requests inside a call other than INVITE are answered with the caller's message.
        return owned ? impl->send_server_answer(*transaction, status, std::move(owned))
                     : BAD_PARAMETER;
    }
    if (!owned) {
        // Without a message a 486 is built here, but a 200 is rejected: the caller has to supply
        // each 2xx to an INVITE.
        if (status < 100 || status > 699 || (status >= 200 && status < 300)) {
            return BAD_PARAMETER;
        }
        owned = impl->build_call_answer(*transaction, status);
    }
    if (!MSG_IS_RESPONSE(owned.get()) || owned->status_code > 699) {
        return BAD_PARAMETER;
    }
    // From here the message's own status decides; the status argument counted only for building a
    // missing message.
    const int code = owned->status_code;
    if (code >= 200 && code < 300 && impl->find_call_dialog(transaction->did) == nullptr) {
        return WRONG_STATE;
    }
    impl->answer_invite(*transaction, std::move(owned));
    impl->run_for_caller();
    return OK;
}

}  // namespace sipua
