// Calls: the table, sending in their dialogs, call_terminate, the layer's own timers (our 2xx
// until its ACK, the 180-second limits) and the release of calls that have ended.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "sipua/stack.h"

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
    release_due = true;  // until its first transaction opens, nothing holds it
    return call;
}

Transaction *Stack::Impl::send_in_dialog(Dialog &dialog, MessagePtr request, Role role) {
    const bool invite = MSG_IS_INVITE(request.get());
    const int cseq = atoi(request->cseq->number);
    Transaction *transaction = open_client_transaction(std::move(request), role);
    if (transaction == nullptr) {
        return nullptr;
    }
    transaction->cid = dialog.cid;
    transaction->did = dialog.did;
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
    for (auto &[tid, transaction] : transactions) {
        if (transaction.did == did && tid != except_tid && transaction.osip->ctx_type == IST &&
            !transaction.final_sent) {
            return &transaction;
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
    impl->run_osip();
    impl->wake();
    return result;
}

void Stack::Impl::run_call_timers() {
    const Clock::time_point now = Clock::now();
    for (auto &[did, dialog] : dialogs) {
        if (!dialog.answer_2xx) {
            continue;
        }
        if (now >= dialog.ack_deadline) {
            // No ACK for our 2xx: the call cannot be set up, so it is ended on both sides.
            const EventIds ids{dialog.answered_tid, dialog.cid, dialog.did};
            queue_event(EXOSIP_CALL_CLOSED, ids, dialog.answered_invite.get(), nullptr);
            send_bye(dialog, Role::Automatic);
        } else if (now >= dialog.next_retransmit) {
            send_response(dialog.answer_2xx.get());
            dialog.retransmit_interval_ms =
                std::min(2 * dialog.retransmit_interval_ms, timing.t2_ms);
            dialog.next_retransmit = now + std::chrono::milliseconds(dialog.retransmit_interval_ms);
        }
    }
    std::vector<int> expired;
    for (auto &[tid, transaction] : transactions) {
        if (transaction.deadline_armed && now >= transaction.deadline) {
            transaction.deadline_armed = false;
            expired.push_back(tid);
        }
    }
    for (int tid : expired) {
        Transaction &invite = transactions.at(tid);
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
        answer_invite(invite, build_call_answer(invite, 408));
        if (initial) {
            queue_event(EXOSIP_CALL_CLOSED, ids_of(invite), invite.osip->orig_request, nullptr);
        }
    }
}

void Stack::Impl::release_finished_calls() {
    if (!release_due) {
        return;
    }
    release_due = false;
    // Only a closed dialog, or a call without dialogs, can go: the transactions are looked
    // at only when there is one.
    const bool closed_dialog = std::any_of(dialogs.begin(), dialogs.end(),
                                           [](const auto &entry) { return entry.second.closed; });
    const bool idle_call = std::any_of(calls.begin(), calls.end(), [](const auto &entry) {
        return entry.second.dids.empty() && !entry.second.redirect;
    });
    if (!closed_dialog && !idle_call) {
        return;
    }
    std::unordered_set<int> used_dids;
    std::unordered_set<int> used_cids;
    for (const auto &[tid, transaction] : transactions) {
        used_dids.insert(transaction.did);
        used_cids.insert(transaction.cid);
    }
    for (auto it = dialogs.begin(); it != dialogs.end();) {
        Dialog &dialog = it->second;
        if (!dialog.closed || used_dids.contains(dialog.did) ||
            stored_answers.holds_dialog(dialog.did)) {
            ++it;
            continue;
        }
        if (Call *call = find_call(dialog.cid)) {
            std::erase(call->dids, dialog.did);
        }
        it = dialogs.erase(it);
    }
    for (auto it = calls.begin(); it != calls.end();) {
        const Call &call = it->second;
        if (!call.dids.empty() || call.redirect || used_cids.contains(call.cid) ||
            stored_answers.holds_call(call.cid)) {
            ++it;
            continue;
        }
        queue_event(EXOSIP_CALL_RELEASED, EventIds{0, call.cid, 0}, nullptr, nullptr);
        it = calls.erase(it);
    }
}

Clock::time_point Stack::Impl::next_call_deadline() {
    Clock::time_point next = Clock::time_point::max();
    for (const auto &[did, dialog] : dialogs) {
        if (dialog.answer_2xx) {
            next = std::min({next, dialog.next_retransmit, dialog.ack_deadline});
        }
    }
    for (const auto &[tid, transaction] : transactions) {
        if (transaction.deadline_armed) {
            next = std::min(next, transaction.deadline);
        }
    }
    return next;
}

void Stack::automatic_action() {
    std::lock_guard lock(impl->mutex);
    if (impl->osip == nullptr) {
        return;  // not initialised, or after quit: there is nothing to run
    }
    for (auto &[cid, call] : impl->calls) {
        if (!call.redirect) {
            continue;
        }
        call.invite = clone_message(call.redirect.get());
        ++call.redirects;
        impl->release_due = true;  // the call goes if its new INVITE cannot be sent
        Transaction *invite = impl->open_client_transaction(std::move(call.redirect), Role::Call);
        if (invite != nullptr) {
            invite->cid = cid;
            call.invite_tid = invite->osip->transactionid;
            impl->arm_invite_deadline(*invite);
        }
    }
    impl->run_osip();
    impl->wake();
}

}  // namespace sipua
