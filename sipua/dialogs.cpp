// Dialogs: the table, matching requests and responses to them (among the dialogs of their
// Call-ID), and building requests in them.
#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {
namespace {

// A null on either side counts as a mismatch, so two absent tags never make a match.
bool same_text(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

}  // namespace

Dialog *Stack::Impl::find_dialog(int did) {
    auto found = dialogs.find(did);
    return found == dialogs.end() ? nullptr : &found->second;
}

// A dialog with cid 0 or one marked closed gives null, just like an unknown did, so a caller needs
// a single check before it uses the result.
Dialog *Stack::Impl::find_call_dialog(int did) {
    Dialog *dialog = find_dialog(did);
    return dialog == nullptr || dialog->cid == 0 || dialog->closed ? nullptr : dialog;
}

// In a request from the peer, the To tag is the one we chose, hence the comparison with local_tag.
// A request without it belongs to no dialog yet, and handle_new_request then treats it as new.
Dialog *Stack::Impl::dialog_for_request(const osip_message_t &request) {
    const char *to_tag = tag_of(request.to);
    if (to_tag == nullptr) {
        return nullptr;
    }
    // osip's match function takes a non-const pointer, which is the reason for the cast.
    auto *message = const_cast<osip_message_t *>(&request);
    auto [first, last] = dialogs_by_call_id.equal_range(call_id_text(request));
    for (auto it = first; it != last; ++it) {
        // at() throws for a did missing from the table, so the index and the table must change
        // together, as they do in add_subscription_dialog and erase_dialog.
        Dialog &dialog = dialogs.at(it->second);
        // osip's match compares the Call-ID and the From tag only: the To tag is ours to check.
        if (dialog.cid != 0 && !dialog.closed && same_text(dialog.osip->local_tag, to_tag) &&
            osip_dialog_match_as_uas(dialog.osip.get(), message) == 0) {
            return &dialog;
        }
    }
    return nullptr;
}

// The first INVITE carries no To tag, so a repeat is recognised by Call-ID, From tag and a CSeq no
// higher than the last one seen. With remote_cseq 5, an INVITE numbered 5 matches, while number 6
// gives null and is handled as a new call.
Dialog *Stack::Impl::dialog_for_retransmitted_invite(const osip_message_t &invite) {
    const int cseq = atoi(invite.cseq->number);
    auto [first, last] = dialogs_by_call_id.equal_range(call_id_text(invite));
    for (auto it = first; it != last; ++it) {
        Dialog &dialog = dialogs.at(it->second);
        const osip_dialog_t *state = dialog.osip.get();
        if (dialog.cid != 0 && !dialog.closed && state->type == CALLEE &&
            cseq <= state->remote_cseq && same_text(state->remote_tag, tag_of(invite.from))) {
            return &dialog;
        }
    }
    return nullptr;
}

// The tags swap roles here: the To tag of a response is the peer's. Closed dialogs are not
// skipped, unlike in dialog_for_request, so a late response can still find its dialog.
Dialog *Stack::Impl::dialog_for_response(const osip_message_t &response) {
    auto *message = const_cast<osip_message_t *>(&response);
    auto [first, last] = dialogs_by_call_id.equal_range(call_id_text(response));
    for (auto it = first; it != last; ++it) {
        Dialog &dialog = dialogs.at(it->second);
        if (dialog.cid != 0 && same_text(dialog.osip->remote_tag, tag_of(response.to)) &&
            osip_dialog_match_as_uac(dialog.osip.get(), message) == 0) {
            return &dialog;
        }
    }
    return nullptr;
}

Dialog &Stack::Impl::add_dialog(Call &call, osip_dialog_t *created) {
    Dialog &dialog = add_subscription_dialog(created);
    dialog.cid = call.cid;
    call.dids.push_back(dialog.did);
    return dialog;
}

// Takes ownership of the osip dialog. A missing Call-ID is indexed under the empty string, and
// erase_dialog must use the same fallback to find the entry again.
Dialog &Stack::Impl::add_subscription_dialog(osip_dialog_t *created) {
    const int did = next_id++;
    Dialog &dialog = dialogs[did];
    dialog.did = did;
    dialog.osip.reset(created);
    dialogs_by_call_id.emplace(created->call_id != nullptr ? created->call_id : "", did);
    return dialog;
}

void Stack::Impl::erase_dialog(int did) {
    Dialog *dialog = find_dialog(did);
    if (dialog == nullptr) {
        return;
    }
    // The key is read from the dialog itself, so the index entry has to go before dialogs.erase
    // destroys that dialog.
    auto [first, last] = dialogs_by_call_id.equal_range(
        dialog->osip->call_id != nullptr ? dialog->osip->call_id : "");
    for (auto it = first; it != last; ++it) {
        // Several dialogs can share one Call-ID, so just the entry with this did is removed. The
        // loop must stop there, because erasing invalidates the iterator.
        if (it->second == did) {
            dialogs_by_call_id.erase(it);
            break;
        }
    }
    dialog_timers.cancel(did);
    dialogs.erase(did);
}

// The flag hides the dialog from the lookups for requests and calls, but does not remove it from
// the table; that is the work of erase_dialog.
void Stack::Impl::close_dialog(Dialog &dialog) {
    dialog.closed = true;
    dialog.answer_2xx.reset();
    dialog_timers.cancel(dialog.did);
    may_release(dialog.did);
}

bool Stack::Impl::has_pending_client(int did, const char *method) {
    auto held = transactions_of.find(did);
    if (held == transactions_of.end()) {
        return false;
    }
    for (int tid : held->second) {
        // The result is dereferenced unchecked, so transactions_of may hold only tids that
        // find_transaction still knows.
        const Transaction &transaction = *find_transaction(tid);
        const osip_transaction_t *osip_transaction = transaction.osip;
        if (is_pending(transaction) && osip_transaction->cseq != nullptr &&
            same_text(osip_transaction->cseq->method, method)) {
            return true;
        }
    }
    return false;
}

// Building a request other than an ACK uses up a CSeq number, even if the message is never sent.
// The caller owns the result.
MessagePtr Stack::Impl::build_in_dialog(Dialog &dialog, const char *method) {
    osip_dialog_t *state = dialog.osip.get();
    osip_message_t *created = nullptr;
    osip_message_init(&created);
    MessagePtr request(created);
    osip_message_set_method(created, osip_strdup(method));
    osip_message_set_version(created, osip_strdup("SIP/2.0"));
    osip_uri_t *target = nullptr;
    const bool has_contact =
        state->remote_contact_uri != nullptr && state->remote_contact_uri->url != nullptr;
    // The peer's Contact is the target once known; until then the request goes to the URI that
    // identifies the peer.
    osip_uri_clone(has_contact ? state->remote_contact_uri->url : state->remote_uri->url, &target);
    osip_message_set_uri(created, target);
    osip_from_clone(state->local_uri, &created->from);
    osip_to_clone(state->remote_uri, &created->to);
    // The cloned header may already carry its tag, so one is added only when it is missing.
    if (tag_of(created->from) == nullptr && state->local_tag != nullptr) {
        osip_from_set_tag(created->from, osip_strdup(state->local_tag));
    }
    if (tag_of(created->to) == nullptr && state->remote_tag != nullptr) {
        osip_to_set_tag(created->to, osip_strdup(state->remote_tag));
    }
    osip_message_set_call_id(created, state->call_id);
    const bool is_ack = strcmp(method, "ACK") == 0;
    // An ACK repeats the number of its INVITE. If that was 7 and local_cseq is 7, the ACK says 7
    // and a following BYE says 8.
    const int number = is_ack ? dialog.invite_cseq : ++state->local_cseq;
    osip_message_set_cseq(created, (std::to_string(number) + " " + method).c_str());
    osip_list_clone(&state->route_set, &created->routes,
                    reinterpret_cast<int (*)(void *, void **)>(&osip_route_clone));
    add_via(created);
    osip_message_set_max_forwards(created, "70");
    add_user_agent(created);
    if (!is_ack && strcmp(method, "BYE") != 0 && strcmp(method, "CANCEL") != 0) {
        add_contact(created, state->local_uri->url->username);
    }
    return request;
}

void Stack::Impl::refresh_remote_target(Dialog &dialog, const osip_message_t &message) {
    auto *contact = static_cast<osip_contact_t *>(osip_list_get(&message.contacts, 0));
    if (contact == nullptr || contact->url == nullptr) {
        return;
    }
    osip_contact_t *copy = nullptr;
    if (osip_contact_clone(contact, &copy) != 0) {
        return;
    }
    // The old contact is freed only after the clone succeeded, so a failure leaves the dialog with
    // its previous target.
    osip_contact_free(dialog.osip->remote_contact_uri);
    dialog.osip->remote_contact_uri = copy;
}

}  // namespace sipua
