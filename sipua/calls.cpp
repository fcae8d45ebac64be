// Calls: the table, sending in their dialogs, call_terminate, the layer's own timers (our 2xx
// until its ACK, the 180-second limits) and the release of calls that have ended.
#include <algorithm>
#include <cstring>

#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {

Call *Stack::Impl::find_call(int cid) {
    auto found = calls.find(cid);
    return found == calls.end() ? nullptr : &found->second;
}

Call &Stack::Impl::add_call(bool incoming) {
    const int cid = next_id++;
    Call &call = calls[cid];
    call.cid = cid;
    call.incoming = incoming;
    may_release(cid);  // until its first transaction opens, nothing holds it
    return call;
}

Transaction *Stack::Impl::send_in_dialog(Dialog &dialog, MessagePtr request, Role role) {
    const bool invite = MSG_IS_INVITE(request.get());
    const int cseq = atoi(request->cseq->number);
    Transaction *transaction = open_client_transaction(std::move(request), role);
    if (transaction == nullptr) {
        return nullptr;
    }
    attach(*transaction, dialog.cid, dialog.did);
    if (invite) {
        dialog.invite_cseq = cseq;
        arm_invite_deadline(*transaction);
    }
    return transaction;
}

void Stack::Impl::send_ack(Dialog &dialog, MessagePtr ack) {
    dialog.ack = std::move(ack);
    repeat_ack(dialog);
}

void Stack::Impl::repeat_ack(Dialog &dialog) {
    std::string host;
    int port = 0;
    if (request_destination(*dialog.ack, &host, &port)) {
        send_message(dialog.ack.get(), host, port);
    }
}

void Stack::Impl::send_bye(Dialog &dialog, Role role) {
    // A re-INVITE of the peer's still unanswered would otherwise wait for its 408.
    answer_unanswered_invites(dialog.did, 603);
    send_in_dialog(dialog, build_in_dialog(dialog, "BYE"), role);
    close_dialog(dialog);
}

void Stack::Impl::answer_unanswered_invites(int did, int status) {
    while (Transaction *invite = unanswered_invite(did)) {
        answer_invite(*invite, build_call_answer(*invite, status));
    }
}

// The peer's INVITE in that dialog still without final answer, other than `except_tid`.
Transaction *Stack::Impl::unanswered_invite(int did, int except_tid) {
    auto held = transactions_of.find(did);
    if (held == transactions_of.end()) {
        return nullptr;
    }
    for (int tid : held->second) {
        Transaction *transaction = find_transaction(tid);
        if (tid != except_tid && transaction->osip->ctx_type == IST && !transaction->final_sent) {
            return transaction;
        }
    }
    return nullptr;
}

int Stack::Impl::terminate(Call &call, int did) {
    if (call.incoming) {
        Dialog *dialog = did == 0 ? nullptr : find_call_dialog(did);
        if (did == 0) {
            return BAD_PARAMETER;
        }
        if (dialog == nullptr || dialog->cid != call.cid) {
            return NOT_FOUND;
        }
        if (dialog->osip->state == DIALOG_CONFIRMED) {
            send_bye(*dialog, Role::Call);
            return OK;
        }
        // Declining the initial INVITE ends the call.
        Transaction *invite = unanswered_invite(did);
        if (invite == nullptr) {
            return WRONG_STATE;
        }
        answer_invite(*invite, build_call_answer(*invite, 603));
        return OK;
    }
    call.terminated = true;
    for (int call_did : call.dids) {
        Dialog *dialog = find_call_dialog(call_did);
        if (dialog != nullptr && dialog->osip->state == DIALOG_CONFIRMED &&
            (did == 0 || did == call_did)) {
            end_answered_dialog(*dialog, Role::Call);
            return OK;
        }
    }
    Transaction *invite = find_transaction(call.invite_tid);
    if (invite == nullptr || !is_pending(*invite)) {
        return WRONG_STATE;
    }
    // A CANCEL may only follow a provisional answer (RFC 3261 section 9.1).
    if (invite->osip->state == ICT_PROCEEDING) {
        send_cancel(*invite);
    } else {
        call.cancel_when_provisional = true;
    }
    return OK;
}

int Stack::call_terminate(int cid, int did) {
    std::lock_guard lock(impl->mutex);
    Call *call = impl->find_call(cid);
    if (call == nullptr) {
        return NOT_FOUND;
    }
    const int result = impl->terminate(*call, did);
    impl->run_for_caller();
    return result;
}

void Stack::Impl::schedule_2xx_timer(const Dialog &dialog) {
    if (dialog.answer_2xx) {
        dialog_timers.set(dialog.did, std::min(dialog.next_retransmit, dialog.ack_deadline));
    } else {
        dialog_timers.cancel(dialog.did);
    }
}

void Stack::Impl::run_call_timers() {
    const Clock::time_point now = Clock::now();
    for (int did : dialog_timers.take_due(now)) {
        Dialog *dialog = find_dialog(did);
        if (dialog == nullptr || !dialog->answer_2xx) {
            continue;
        }
        if (now >= dialog->ack_deadline) {
            // No ACK for our 2xx: the call cannot be set up, so it is ended on both sides.
            const EventIds ids{dialog->answered_tid, dialog->cid, dialog->did};
            queue_event(EXOSIP_CALL_CLOSED, ids, dialog->answered_invite.get(), nullptr);
            send_bye(*dialog, Role::Automatic);
            continue;
        }
        send_response(dialog->answer_2xx.get());
        dialog->retransmit_interval_ms = std::min(2 * dialog->retransmit_interval_ms, timing.t2_ms);
        dialog->next_retransmit = now + std::chrono::milliseconds(dialog->retransmit_interval_ms);
        schedule_2xx_timer(*dialog);
    }
    for (int tid : invite_deadlines.take_due(now)) {
        Transaction *found = find_transaction(tid);
        if (found == nullptr) {
            continue;
        }
        Transaction &invite = *found;
        Call *call = find_call(invite.cid);
        const bool initial = call != nullptr && call->invite_tid == tid;
        if (invite.osip->ctx_type == ICT) {
            if (invite.cancelled && is_pending(invite)) {
                give_up_cancelled_invite(invite);
            } else if (invite.osip->state == ICT_PROCEEDING) {
                send_cancel(invite);
                // A 2xx crossing this CANCEL is ACKed and ended as after call_terminate.
                if (initial) {
                    call->terminated = true;
                }
            }
            continue;
        }
        if (invite.final_sent) {
            continue;
        }
        const EventIds ids = ids_of(invite);  // the refusal detaches the transaction
        answer_invite(invite, build_call_answer(invite, 408));
        if (initial) {
            queue_event(EXOSIP_CALL_CLOSED, ids, invite.osip->orig_request, nullptr);
        }
    }
}

void Stack::Impl::release_call(Call &call) {
    for (int tid : call.answered_invites) {
        answered_invites.erase(tid);
    }
    if (call.invite) {
        auto [first, last] = outgoing_calls_by_call_id.equal_range(call_id_text(*call.invite));
        for (auto it = first; it != last; ++it) {
            if (it->second == call.cid) {
                outgoing_calls_by_call_id.erase(it);
                break;
            }
        }
    }
    std::erase(redirecting, call.cid);
    queue_event(EXOSIP_CALL_RELEASED, EventIds{0, call.cid, 0}, nullptr, nullptr);
    calls.erase(call.cid);
}

void Stack::Impl::release_finished_calls() {
    // Only what may have lost its last hold is looked at: a closed dialog goes once no
    // transaction or stored answer holds it, then a call without dialogs likewise.
    while (!release_candidates.empty()) {
        std::vector<int> candidates;
        candidates.swap(release_candidates);
        for (int id : candidates) {
            const bool held = transactions_of.contains(id) || stored_answers.holds_dialog(id) ||
                              stored_answers.holds_call(id);
            if (held) {
                continue;
            }
            if (Dialog *dialog = find_dialog(id)) {
                if (dialog->closed) {
                    const int cid = dialog->cid;
                    if (Call *call = find_call(cid)) {
                        std::erase(call->dids, id);
                        may_release(cid);
                    }
                    erase_dialog(id);
                }
            } else if (Call *call = find_call(id)) {
                if (call->dids.empty() && !call->redirect) {
                    release_call(*call);
                }
            }
        }
    }
}

void Stack::automatic_action() {
    std::lock_guard lock(impl->mutex);
    if (impl->osip == nullptr) {
        return;  // not initialised, or after quit: there is nothing to run
    }
    std::vector<int> redirecting;
    redirecting.swap(impl->redirecting);
    for (int cid : redirecting) {
        Call *call = impl->find_call(cid);
        if (call == nullptr || !call->redirect) {
            continue;
        }
        call->invite = clone_message(call->redirect.get());
        ++call->redirects;
        impl->may_release(cid);  // the call goes if its new INVITE cannot be sent
        Transaction *invite = impl->open_client_transaction(std::move(call->redirect), Role::Call);
        if (invite != nullptr) {
            impl->attach(*invite, cid, 0);
            call->invite_tid = invite->osip->transactionid;
            impl->arm_invite_deadline(*invite);
        }
    }
    if (redirecting.empty()) {
        return;  // called after every event: nothing to run when nothing was redirected
    }
    impl->run_for_caller();
}

}  // namespace sipua
