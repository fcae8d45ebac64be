// Dialogs: the table, matching requests and responses to them, and building requests in them.
#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"

namespace sipua {
namespace {

bool same_text(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

std::string call_id_text(const osip_message_t &message) {
    char *text = nullptr;
    if (osip_call_id_to_str(message.call_id, &text) != 0) {
        return "";
    }
    OsipString owned(text);
    return text;
}

}  // namespace

Dialog *Stack::Impl::find_dialog(int did) {
    auto found = dialogs.find(did);
    return found == dialogs.end() ? nullptr : &found->second;
}

Dialog *Stack::Impl::find_call_dialog(int did) {
    Dialog *dialog = find_dialog(did);
    return dialog == nullptr || dialog->cid == 0 || dialog->closed ? nullptr : dialog;
}

Dialog *Stack::Impl::dialog_for_request(const osip_message_t &request) {
    const char *to_tag = tag_of(request.to);
    if (to_tag == nullptr) {
        return nullptr;
    }
    auto *message = const_cast<osip_message_t *>(&request);
    for (auto &[did, dialog] : dialogs) {
        // osip's match compares the Call-ID and the From tag only: the To tag is ours to check.
        if (dialog.cid != 0 && !dialog.closed && same_text(dialog.osip->local_tag, to_tag) &&
            osip_dialog_match_as_uas(dialog.osip.get(), message) == 0) {
            return &dialog;
        }
    }
    return nullptr;
}

Dialog *Stack::Impl::dialog_for_retransmitted_invite(const osip_message_t &invite) {
    const int cseq = atoi(invite.cseq->number);
    for (auto &[did, dialog] : dialogs) {
        const osip_dialog_t *state = dialog.osip.get();
        if (dialog.cid != 0 && !dialog.closed && state->type == CALLEE &&
            cseq <= state->remote_cseq && same_text(state->remote_tag, tag_of(invite.from)) &&
            same_text(state->call_id, call_id_text(invite).c_str())) {
            return &dialog;
        }
    }
    return nullptr;
}

Dialog *Stack::Impl::dialog_for_response(const osip_message_t &response) {
    auto *message = const_cast<osip_message_t *>(&response);
    for (auto &[did, dialog] : dialogs) {
        if (dialog.cid != 0 && same_text(dialog.osip->remote_tag, tag_of(response.to)) &&
            osip_dialog_match_as_uac(dialog.osip.get(), message) == 0) {
            return &dialog;
        }
    }
    return nullptr;
}

Dialog &Stack::Impl::add_dialog(Call &call, osip_dialog_t *created) {
    const int did = next_id++;
    Dialog &dialog = dialogs[did];
    dialog.did = did;
    dialog.cid = call.cid;
    dialog.osip.reset(created);
    call.dids.push_back(did);
    return dialog;
}

void Stack::Impl::close_dialog(Dialog &dialog) {
    dialog.closed = true;
    dialog.answer_2xx.reset();
    release_due = true;
}

bool Stack::Impl::has_pending_client(int did, const char *method) {
    for (const auto &[tid, transaction] : transactions) {
        const osip_transaction_t *osip_transaction = transaction.osip;
        if (transaction.did == did && is_pending(transaction) &&
            osip_transaction->cseq != nullptr &&
            same_text(osip_transaction->cseq->method, method)) {
            return true;
        }
    }
    return false;
}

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
    osip_uri_clone(has_contact ? state->remote_contact_uri->url : state->remote_uri->url, &target);
    osip_message_set_uri(created, target);
    osip_from_clone(state->local_uri, &created->from);
    osip_to_clone(state->remote_uri, &created->to);
    if (tag_of(created->from) == nullptr && state->local_tag != nullptr) {
        osip_from_set_tag(created->from, osip_strdup(state->local_tag));
    }
    if (tag_of(created->to) == nullptr && state->remote_tag != nullptr) {
        osip_to_set_tag(created->to, osip_strdup(state->remote_tag));
    }
    osip_message_set_call_id(created, state->call_id);
    const bool is_ack = strcmp(method, "ACK") == 0;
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
    osip_contact_free(dialog.osip->remote_contact_uri);
    dialog.osip->remote_contact_uri = copy;
}

}  // namespace sipua
