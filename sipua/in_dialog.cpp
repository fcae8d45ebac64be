// Requests inside dialogs (BYE, re-INVITE, INFO and the others), CANCEL of an unanswered
// INVITE, and the ACK of our 2xx.
#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {
namespace {

int sent_by_port(const osip_via_t *via) {
    return via->port == nullptr ? 5060 : atoi(via->port);
}

// A CANCEL repeats the top Via of the INVITE it cancels, branch and sent-by (RFC 3261
// sections 9.1 and 17.2.3), and belongs to its call: a branch alone may be reused or guessed.
bool cancels(const osip_message_t &cancel, const osip_message_t &invite) {
    const auto *cancel_via = static_cast<const osip_via_t *>(osip_list_get(&cancel.vias, 0));
    const auto *invite_via = static_cast<const osip_via_t *>(osip_list_get(&invite.vias, 0));
    if (cancel_via == nullptr || invite_via == nullptr) {
        return false;
    }
    const char *branch = parameter_value(&cancel_via->via_params, "branch");
    const char *invite_branch = parameter_value(&invite_via->via_params, "branch");
    return branch != nullptr && invite_branch != nullptr && strcmp(branch, invite_branch) == 0 &&
           osip_strcasecmp(cancel_via->host, invite_via->host) == 0 &&
           sent_by_port(cancel_via) == sent_by_port(invite_via) && same_call(invite, cancel);
}

}  // namespace

void Stack::Impl::handle_in_dialog_request(Dialog &dialog, OsipEventPtr event) {
    const osip_message_t &request = *event->sip;
    const int cseq = atoi(request.cseq->number);
    if (cseq == dialog.osip->remote_cseq) {
        // The last request again after its transaction ended: a re-INVITE our 2xx answered.
        if (MSG_IS_INVITE(&request) && dialog.answer_2xx) {
            send_response(dialog.answer_2xx.get());
        }
        return;
    }
    if (cseq < dialog.osip->remote_cseq) {
        Transaction *refused = open_server_transaction(std::move(event), Role::Automatic);
        if (refused != nullptr) {
            answer_automatically(*refused, request, 500);
        }
        return;
    }
    dialog.osip->remote_cseq = cseq;
    if (MSG_IS_INVITE(&request)) {
        handle_reinvite(dialog, std::move(event));
        return;
    }
    if (MSG_IS_BYE(&request)) {
        handle_bye(dialog, std::move(event));
        return;
    }
    Transaction *transaction = open_server_transaction(std::move(event), Role::Call, &dialog);
    if (transaction != nullptr) {
        queue_event(EXOSIP_CALL_MESSAGE_NEW, ids_of(*transaction), &request, nullptr);
    }
}

void Stack::Impl::handle_bye(Dialog &dialog, OsipEventPtr event) {
    const osip_message_t *request = event->sip;
    Transaction *bye = open_server_transaction(std::move(event), Role::Automatic, &dialog);
    if (bye == nullptr) {
        return;
    }
    bye->final_sent = true;
    // An INVITE of the dialog still unanswered ends with it (RFC 3261 section 15.1.2).
    answer_unanswered_invites(dialog.did, 487);
    MessagePtr ok = build_response(*request, 200, "");
    queue_event(EXOSIP_CALL_MESSAGE_NEW, ids_of(*bye), request, nullptr);
    queue_event(EXOSIP_CALL_CLOSED, ids_of(*bye), request, ok.get());
    send_on_transaction(*bye, std::move(ok));
    close_dialog(dialog);
}

Transaction *Stack::Impl::cancelled_invite(const osip_message_t &cancel) {
    // The INVITE's key is the CANCEL's with the method changed; without the magic cookie, the
    // candidates are the transactions of its Call-ID.
    std::vector<int> candidates;
    if (std::optional<std::string> key = retransmission_key(cancel)) {
        auto found = server_index.find(key->substr(0, key->rfind('\n') + 1) + "INVITE");
        if (found != server_index.end()) {
            candidates.push_back(found->second);
        }
    } else {
        auto [first, last] = server_by_call_id.equal_range(call_id_text(cancel));
        for (auto it = first; it != last; ++it) {
            candidates.push_back(it->second);
        }
    }
    for (int tid : candidates) {
        Transaction *transaction = find_transaction(tid);
        const osip_message_t *original = transaction->osip->orig_request;
        if (transaction->osip->ctx_type == IST && !transaction->final_sent && original != nullptr &&
            cancels(cancel, *original)) {
            return transaction;
        }
    }
    return nullptr;
}

void Stack::Impl::handle_cancel(OsipEventPtr event) {
    const osip_message_t *request = event->sip;
    Transaction *invite = cancelled_invite(*request);
    Transaction *cancel = open_server_transaction(std::move(event), Role::Automatic);
    if (cancel == nullptr) {
        return;
    }
    if (invite == nullptr) {
        answer_automatically(*cancel, *request, 481);
        return;
    }
    attach(*cancel, invite->cid, invite->did);
    cancel->final_sent = true;
    send_on_transaction(*cancel, build_response(*request, 200, invite->local_tag));
    // The CANCEL's 200 leaves before the INVITE's 487 (RFC 3261 section 9.2): transactions run
    // in the order their events were added.
    const Call *call = find_call(invite->cid);
    const bool initial = call != nullptr && call->invite_tid == invite->osip->transactionid;
    answer_invite(*invite, build_call_answer(*invite, 487));
    if (initial) {
        queue_event(EXOSIP_CALL_CANCELLED, ids_of(*cancel), request, nullptr);
        queue_event(EXOSIP_CALL_CLOSED, ids_of(*cancel), request, nullptr);
    }
}

void Stack::Impl::handle_ack(const osip_message_t &ack) {
    Dialog *dialog = dialog_for_request(ack);
    if (dialog == nullptr || !dialog->answer_2xx ||
        atoi(ack.cseq->number) != atoi(dialog->answer_2xx->cseq->number)) {
        return;  // a repeated ACK, or one for nothing we sent
    }
    const EventIds ids{dialog->answered_tid, dialog->cid, dialog->did};
    queue_event(EXOSIP_CALL_ACK, ids, dialog->answered_invite.get(), dialog->answer_2xx.get(),
                &ack);
    dialog->answer_2xx.reset();
    dialog->answered_invite.reset();
    dialog_timers.cancel(dialog->did);
}

}  // namespace sipua
