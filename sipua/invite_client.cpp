// Our INVITEs: the initial one opens a call; its answers create and confirm dialogs (one per
// fork) and become CALL_* events. The driver ACKs a 2xx; the layer ACKs and ends a 2xx that
// comes too late (the call was ended) or from a second fork.
#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {
namespace {

int call_answer_type(const osip_message_t *response) {
    if (response == nullptr) {
        return EXOSIP_CALL_REQUESTFAILURE;
    }
    const int status = response->status_code;
    if (status < 180) {
        return EXOSIP_CALL_PROCEEDING;
    }
    if (status < 200) {
        return EXOSIP_CALL_RINGING;
    }
    // ANSWERED, REDIRECTED, REQUESTFAILURE, SERVERFAILURE, GLOBALFAILURE follow each other.
    return EXOSIP_CALL_ANSWERED + status / 100 - 2;
}

bool is_valid_request(const osip_message_t *request, const char *method) {
    return request != nullptr && MSG_IS_REQUEST(request) && request->sip_method != nullptr &&
           strcmp(request->sip_method, method) == 0 && request->cseq != nullptr &&
           request->cseq->number != nullptr && request->call_id != nullptr &&
           request->from != nullptr && request->to != nullptr && request->req_uri != nullptr &&
           osip_list_get(&request->vias, 0) != nullptr;
}

}  // namespace

int Stack::call_build_initial_invite(osip_message_t **invite, const char *to, const char *from,
                                     const char *route, const char *subject) {
    std::lock_guard lock(impl->mutex);
    if (invite == nullptr) {
        return BAD_PARAMETER;
    }
    *invite = nullptr;
    MessagePtr built;
    const int result = impl->build_request(&built, "INVITE", to, from, route);
    if (result != OK) {
        return result;
    }
    impl->add_contact(built.get(), built->from->url->username);
    if (subject != nullptr && subject[0] != '\0') {
        osip_message_set_subject(built.get(), subject);
    }
    *invite = built.release();
    return OK;
}

int Stack::call_send_initial_invite(osip_message_t *invite) {
    MessagePtr owned(invite);
    std::lock_guard lock(impl->mutex);
    if (impl->osip == nullptr) {
        return WRONG_STATE;
    }
    if (!is_valid_request(owned.get(), "INVITE")) {
        return BAD_PARAMETER;
    }
    Call &call = impl->add_call(false);
    const int cid = call.cid;
    call.invite = clone_message(owned.get());
    Transaction *transaction = impl->open_client_transaction(std::move(owned), Role::Call);
    if (transaction == nullptr) {
        impl->calls.erase(cid);
        return BAD_PARAMETER;
    }
    impl->attach(*transaction, cid, 0);
    call.invite_tid = transaction->osip->transactionid;
    impl->outgoing_calls_by_call_id.emplace(call_id_text(*call.invite), cid);
    impl->arm_invite_deadline(*transaction);
    impl->run_for_caller();
    return cid;
}

void Stack::Impl::on_invite_answer(osip_transaction_t *osip_transaction, osip_message_t *response) {
    Transaction *invite = find_transaction(osip_transaction->transactionid);
    Call *call = invite == nullptr ? nullptr : find_call(invite->cid);
    if (call == nullptr) {
        return;
    }
    if (response != nullptr) {
        learn_address(*response);
    }
    if (osip_transaction->transactionid == call->invite_tid) {
        on_initial_invite_answer(*call, *invite, response);
        return;
    }
    // Our re-INVITE: the dialog stays whatever the answer.
    if (response == nullptr || response->status_code >= 200) {
        invite_deadlines.cancel(osip_transaction->transactionid);
    }
    Dialog *dialog = find_dialog(invite->did);
    if (response != nullptr && MSG_IS_STATUS_2XX(response) && dialog != nullptr) {
        refresh_remote_target(*dialog, *response);
    }
    queue_event(call_answer_type(response), ids_of(*invite), osip_transaction->orig_request,
                response);
}

void Stack::Impl::on_initial_invite_answer(Call &call, Transaction &invite,
                                           osip_message_t *response) {
    const osip_message_t *request = invite.osip->orig_request;
    const int status = response == nullptr ? 0 : response->status_code;
    Dialog *dialog = nullptr;
    if (status > 100 && status < 300 && tag_of(response->to) != nullptr) {
        dialog = dialog_for_response(*response);
        osip_dialog_t *created = nullptr;
        if (dialog != nullptr) {
            osip_dialog_update_route_set_as_uac(dialog->osip.get(), response);
            refresh_remote_target(*dialog, *response);
        } else if (osip_dialog_init_as_uac(&created, response) == 0) {
            dialog = &add_dialog(call, created);
        }
    }
    attach(invite, invite.cid, dialog == nullptr ? 0 : dialog->did);
    if (response != nullptr && status < 200) {
        if (call.cancel_when_provisional) {
            call.cancel_when_provisional = false;
            send_cancel(invite);
        }
        queue_event(call_answer_type(response), ids_of(invite), request, response);
        return;
    }
    invite_deadlines.cancel(invite.osip->transactionid);
    if (dialog != nullptr && status < 300) {
        osip_dialog_set_state(dialog->osip.get(), DIALOG_CONFIRMED);
        dialog->invite_cseq = atoi(request->cseq->number);
    }
    // Every other dialog of the call was an early one of a fork that did not answer.
    for (int did : call.dids) {
        Dialog *other = find_dialog(did);
        if (other != nullptr && other != dialog) {
            close_dialog(*other);
        }
    }
    queue_event(call_answer_type(response), ids_of(invite), request, response);
    if (status >= 200 && status < 300) {
        if (call.terminated) {
            ack_and_bye(call, *response);
        }
        return;
    }
    // A failure (osip has ACKed it) or a time-out: the early dialogs went with the call above.
    if (status >= 300 && status < 400 && !call.terminated) {
        prepare_redirect(call, *response);
    }
}

void Stack::Impl::handle_unmatched_response(const osip_message_t &response) {
    if (!MSG_IS_STATUS_2XX(&response) || strcmp(response.cseq->method, "INVITE") != 0) {
        return;
    }
    if (Dialog *dialog = dialog_for_response(response)) {
        if (dialog->ack) {
            repeat_ack(*dialog);  // a retransmitted 2xx: our ACK was lost
        }
        return;
    }
    auto [first, last] = outgoing_calls_by_call_id.equal_range(call_id_text(response));
    for (auto it = first; it != last; ++it) {
        Call &call = calls.at(it->second);
        if (call.invite && same_call(*call.invite, response)) {
            ack_and_bye(call, response);  // another fork of our INVITE answered too
            return;
        }
    }
}

void Stack::Impl::ack_and_bye(Call &call, const osip_message_t &answer) {
    Dialog *dialog = dialog_for_response(answer);
    osip_dialog_t *created = nullptr;
    if (dialog == nullptr) {
        if (osip_dialog_init_as_uac(&created, const_cast<osip_message_t *>(&answer)) != 0) {
            return;
        }
        dialog = &add_dialog(call, created);
    }
    dialog->invite_cseq = atoi(answer.cseq->number);
    end_answered_dialog(*dialog, Role::Automatic);
}

void Stack::Impl::end_answered_dialog(Dialog &dialog, Role role) {
    // Every 2xx to our INVITE is ACKed, also when the call ends before the caller did it.
    if (!dialog.ack) {
        send_ack(dialog, build_in_dialog(dialog, "ACK"));
    }
    if (!dialog.closed) {
        send_bye(dialog, role);
    }
}

void Stack::Impl::send_cancel(Transaction &invite) {
    const osip_message_t &request = *invite.osip->orig_request;
    osip_message_t *created = nullptr;
    osip_message_init(&created);
    MessagePtr cancel(created);
    osip_message_set_method(created, osip_strdup("CANCEL"));
    osip_message_set_version(created, osip_strdup("SIP/2.0"));
    osip_uri_t *uri = nullptr;
    osip_uri_clone(request.req_uri, &uri);
    osip_message_set_uri(created, uri);
    osip_from_clone(request.from, &created->from);
    osip_to_clone(request.to, &created->to);
    osip_call_id_clone(request.call_id, &created->call_id);
    osip_message_set_cseq(created, (std::string(request.cseq->number) + " CANCEL").c_str());
    // The CANCEL travels as its INVITE did: same top Via (branch included), same route.
    osip_via_t *via = nullptr;
    osip_via_clone(static_cast<osip_via_t *>(osip_list_get(&request.vias, 0)), &via);
    osip_list_add(&created->vias, via, 0);
    osip_list_clone(&request.routes, &created->routes,
                    reinterpret_cast<int (*)(void *, void **)>(&osip_route_clone));
    osip_message_set_max_forwards(created, "70");
    add_user_agent(created);
    Transaction *transaction = open_client_transaction(std::move(cancel), Role::Automatic);
    if (transaction != nullptr) {
        attach(*transaction, invite.cid, 0);
    }
    // osip's INVITE machine waits for ever once it has a provisional answer: the final answer
    // to a cancelled INVITE is awaited 64 × T1 (RFC 3261 section 9.1), as long as the CANCEL.
    invite.cancelled = true;
    invite_deadlines.set(invite.osip->transactionid,
                         Clock::now() + std::chrono::milliseconds(64 * timing.t1_ms));
}

void Stack::Impl::give_up_cancelled_invite(Transaction &invite) {
    osip_transaction_t *osip_transaction = invite.osip;
    on_invite_answer(osip_transaction, nullptr);  // reported as an INVITE without any answer
    free_transaction(osip_transaction);
}

void Stack::Impl::prepare_redirect(Call &call, const osip_message_t &answer) {
    auto *contact = static_cast<osip_contact_t *>(osip_list_get(&answer.contacts, 0));
    if (call.redirects >= max_redirects || !call.invite || contact == nullptr ||
        contact->url == nullptr) {
        return;
    }
    MessagePtr next = clone_message(call.invite.get());
    osip_uri_t *target = nullptr;
    osip_uri_clone(contact->url, &target);
    osip_uri_free(next->req_uri);
    next->req_uri = target;
    // A new transaction of the same call: a new branch and the next CSeq.
    while (osip_list_size(&next->vias) > 0) {
        osip_via_free(static_cast<osip_via_t *>(osip_list_get(&next->vias, 0)));
        osip_list_remove(&next->vias, 0);
    }
    add_via(next.get());
    const std::string cseq = std::to_string(atoi(next->cseq->number) + 1);
    osip_free(next->cseq->number);
    next->cseq->number = osip_strdup(cseq.c_str());
    osip_message_force_update(next.get());
    call.redirect = std::move(next);
    redirecting.push_back(call.cid);
}

}  // namespace sipua
