// Received datagrams: parsed, checked, their top Via fixed, then handed to the transaction
// they belong to or, for new requests, to the handler of their kind.
#include <arpa/inet.h>

#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/trace.h"

namespace sipua {
namespace {

bool method_is(const osip_message_t &request, const char *method) {
    return strcmp(request.sip_method, method) == 0;
}

// "received" and the value of "rport" are the receiver's to write (RFC 3261 18.2.1, RFC 3581):
// what the sender put there itself is removed, so that nothing mistakes it for the packet's
// real source and answers are not sent to a third party.
void drop_sender_written_source(osip_message_t &message) {
    osip_via_t *via = nullptr;
    if (osip_message_get_via(&message, 0, &via) < 0 || via == nullptr) {
        return;
    }
    for (int position = 0; position < osip_list_size(&via->via_params);) {
        auto *param =
            static_cast<osip_generic_param_t *>(osip_list_get(&via->via_params, position));
        if (param->gname != nullptr && osip_strcasecmp(param->gname, "received") == 0) {
            osip_list_remove(&via->via_params, position);
            osip_generic_param_free(param);
            continue;
        }
        if (param->gname != nullptr && osip_strcasecmp(param->gname, "rport") == 0) {
            osip_free(param->gvalue);
            param->gvalue = nullptr;  // filled with the source port below
        }
        ++position;
    }
}

}  // namespace

void Stack::Impl::fix_source(osip_message_t &request, const char *address, int port) {
    drop_sender_written_source(request);
    osip_message_fix_last_via_header(&request, address, port);
    osip_message_force_update(&request);
}

void Stack::Impl::refuse(osip_message_t &request, const Verdict &verdict, const char *address,
                         int port) {
    if (MSG_IS_ACK(&request)) {
        return;
    }
    fix_source(request, address, port);
    MessagePtr answer = build_response(request, verdict.status, new_tag());
    osip_free(answer->reason_phrase);
    answer->reason_phrase = osip_strdup(verdict.reason.c_str());
    send_response(answer.get());
}

void Stack::Impl::handle_datagram(const char *data, size_t length, const sockaddr_in &source) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
    const int port = ntohs(source.sin_port);
    trace_message("received from", address, port, data, length);
    if (body_part_repeats_content_type(data, length)) {
        return;
    }

    OsipEventPtr event(osip_parse(data, length));
    if (!event || event->sip == nullptr) {
        MessagePtr answerable;
        const Verdict verdict = check_unparsed(data, length, &answerable);
        if (verdict.kind == Verdict::Refuse) {
            refuse(*answerable, verdict, address, port);
        }
        return;
    }
    osip_message_t *message = event->sip;
    const Verdict verdict = check_message(*message, data, length);
    if (verdict.kind == Verdict::Drop) {
        return;
    }
    if (MSG_IS_RESPONSE(message)) {
        handle_response(std::move(event));
        return;
    }
    if (verdict.kind == Verdict::Refuse) {
        refuse(*message, verdict, address, port);
        return;
    }
    keep_untyped_body(*message, data, length);
    fix_source(*message, address, port);
    if (osip_find_transaction_and_add_event(osip, event.get()) == 0) {
        event.release();
        return;
    }
    if (repeat_stored_answer(*message)) {
        return;
    }
    if (MSG_IS_ACK(message)) {
        handle_ack(*message);
        return;
    }
    handle_new_request(std::move(event));
}

void Stack::Impl::handle_response(OsipEventPtr event) {
    const osip_message_t &response = *event->sip;
    osip_list_t *client_transactions = MSG_IS_RESPONSE_FOR(&response, "INVITE")
                                           ? &osip->osip_ict_transactions
                                           : &osip->osip_nict_transactions;
    osip_transaction_t *transaction = osip_transaction_find(client_transactions, event.get());
    if (transaction == nullptr) {
        handle_unmatched_response(response);
        return;
    }
    // osip matches a response by its top Via branch alone: one that names another call than
    // the request it would answer is not its answer, and must not end or confirm anything.
    if (transaction->orig_request == nullptr || !same_call(*transaction->orig_request, response)) {
        return;
    }
    osip_transaction_add_event(transaction, event.release());
}

void Stack::Impl::handle_new_request(OsipEventPtr event) {
    const osip_message_t &request = *event->sip;
    if (method_is(request, "CANCEL")) {
        handle_cancel(std::move(event));
        return;
    }
    if (Dialog *dialog = dialog_for_request(request)) {
        handle_in_dialog_request(*dialog, std::move(event));
        return;
    }
    const bool has_to_tag = tag_of(request.to) != nullptr;
    if (method_is(request, "INVITE") && !has_to_tag) {
        if (Dialog *dialog = dialog_for_retransmitted_invite(request)) {
            // Our 2xx ended the INVITE's transaction: its retransmissions get the 2xx again.
            if (dialog->answer_2xx) {
                send_response(dialog->answer_2xx.get());
            }
            return;
        }
        handle_new_invite(std::move(event));
        return;
    }
    // Requests that only exist in dialogs, for a dialog that does not exist (any more).
    if (method_is(request, "INVITE") || method_is(request, "BYE") || method_is(request, "INFO") ||
        (method_is(request, "SUBSCRIBE") && has_to_tag)) {
        Transaction *transaction = open_server_transaction(std::move(event), Role::Automatic);
        if (transaction != nullptr) {
            answer_automatically(*transaction, request, 481);
        }
        return;
    }
    if (method_is(request, "SUBSCRIBE")) {
        handle_new_subscription(std::move(event));
        return;
    }
    handle_new_message(std::move(event));
}

}  // namespace sipua
