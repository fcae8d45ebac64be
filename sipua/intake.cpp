// Received datagrams: parsed, checked, their top Via fixed, then handed to the transaction
// they belong to or, for new requests, through the intake queue to the handler of their kind.
#include <arpa/inet.h>

#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/trace.h"
#include "sipua/transaction_keys.h"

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

Datagram Stack::Impl::parse_datagram(const char *data, size_t length, const sockaddr_in &source) {
    Datagram datagram;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
    datagram.address = address;
    datagram.port = ntohs(source.sin_port);
    datagram.source = source.sin_addr.s_addr;
    datagram.received = Clock::now();
    trace_message("received from", address, datagram.port, data, length);
    if (body_part_repeats_content_type(data, length)) {
        datagram.verdict.kind = Verdict::Drop;
        return datagram;
    }
    datagram.event.reset(osip_parse(data, length));
    if (!datagram.event || datagram.event->sip == nullptr) {
        datagram.event.reset();
        datagram.verdict = check_unparsed(data, length, &datagram.refusable);
        return datagram;
    }
    osip_message_t &message = *datagram.event->sip;
    datagram.verdict = check_message(message, data, length);
    if (datagram.verdict.kind == Verdict::Accept && MSG_IS_REQUEST(&message)) {
        keep_untyped_body(message, data, length);
        fix_source(message, address, datagram.port);
    }
    return datagram;
}

void Stack::Impl::take_datagram(Datagram datagram) {
    const char *address = datagram.address.c_str();
    if (!datagram.event) {
        if (datagram.verdict.kind == Verdict::Refuse) {
            refuse(*datagram.refusable, datagram.verdict, address, datagram.port);
        }
        return;
    }
    OsipEventPtr event = std::move(datagram.event);
    osip_message_t *message = event->sip;
    if (datagram.verdict.kind == Verdict::Drop) {
        return;
    }
    if (MSG_IS_RESPONSE(message)) {
        handle_response(std::move(event));
        return;
    }
    if (datagram.verdict.kind == Verdict::Refuse) {
        refuse(*message, datagram.verdict, address, datagram.port);
        return;
    }
    if (Transaction *transaction = matching_server_transaction(event.get())) {
        add_event(*transaction, event.release());
        return;
    }
    if (repeat_stored_answer(*message)) {
        return;
    }
    if (MSG_IS_ACK(message)) {
        handle_ack(*message);
        return;
    }
    WaitingRequest waiting;
    waiting.source = datagram.source;
    waiting.key = retransmission_key(*message).value_or("");
    waiting.precedence = precedence_of(*message, datagram.source, datagram.received);
    waiting.received = datagram.received;
    waiting.event = std::move(event);
    // No wake-up per request: admit_requests follows every turn of datagrams and wakes the
    // consumer with the events it makes.
    intake.push(std::move(waiting));
}

Precedence Stack::Impl::precedence_of(const osip_message_t &request, uint32_t source,
                                      Clock::time_point now) const {
    // Whether the credentials are good is the consumer's to check; a flood that forges them
    // still takes its turns with the agents' requests in their tier.
    if (!osip_list_eol(&request.authorizations, 0) ||
        !osip_list_eol(&request.proxy_authorizations, 0)) {
        return Precedence::Credentials;
    }
    return known_sources.contains(source, now) ? Precedence::KnownSource : Precedence::Other;
}

void Stack::Impl::admit_requests() {
    const Clock::time_point now = Clock::now();
    while (events.size() < max_events_waiting && !intake.empty()) {
        std::optional<WaitingRequest> next = intake.pop(now);
        if (!next) {
            break;
        }
        // A transaction opened from an earlier request of the queue may be its own by now
        // (an RFC 2543 retransmission, which the queue cannot tell).
        if (Transaction *transaction = matching_server_transaction(next->event.get())) {
            add_event(*transaction, next->event.release());
            continue;
        }
        handle_new_request(std::move(next->event));
    }
}

void Stack::Impl::handle_response(OsipEventPtr event) {
    const osip_message_t &response = *event->sip;
    const std::optional<std::string> key = answer_key(response);
    auto found = key ? client_index.find(*key) : client_index.end();
    Transaction *transaction =
        found == client_index.end() ? nullptr : find_transaction(found->second);
    if (transaction == nullptr) {
        handle_unmatched_response(response);
        return;
    }
    // A response is matched by its top Via branch alone: one that names another call than
    // the request it would answer is not its answer, and must not end or confirm anything.
    osip_transaction_t *osip_transaction = transaction->osip;
    if (osip_transaction->orig_request == nullptr ||
        !same_call(*osip_transaction->orig_request, response)) {
        return;
    }
    add_event(*transaction, event.release());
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
