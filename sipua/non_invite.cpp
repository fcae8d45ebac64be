// Non-INVITE transactions: the answers to ours become events, and answers to the peer's go
// out through their server transaction, a final one only once.
#include <arpa/inet.h>

#include <cstring>

#include "sipua/checks.h"
#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {

// Relies on the event constants following each other from base: 180 gives base, 200 base + 1, 302
// base + 2, 404 base + 3, 503 base + 4 and 603 base + 5. A missing answer shares base + 3 with the
// 4xx class.
int answer_event_type(int base, const osip_message_t *response) {
    if (response == nullptr) {
        return base + 3;
    }
    if (response->status_code < 200) {
        return base;
    }
    return base + response->status_code / 100 - 1;
}

void Stack::Impl::on_non_invite_answer(osip_transaction_t *osip_transaction,
                                       osip_message_t *response) {
    Transaction *transaction = find_transaction(osip_transaction->transactionid);
    if (transaction == nullptr) {
        return;
    }
    if (response != nullptr) {
        learn_address(*response);
    }
    // Placed after learn_address, so answers that are not reported still teach the layer its
    // address.
    if (transaction->role == Role::Automatic) {
        return;  // a CANCEL, or a BYE the layer sent on its own
    }
    const bool in_call = transaction->role == Role::Call;
    EventIds ids = ids_of(*transaction);
    if (in_call && MSG_IS_BYE(osip_transaction->orig_request)) {
        // Changes only the local copy of the ids; the transaction keeps its did.
        ids.did = -1;  // the dialog is over
    }
    const int base = in_call ? EXOSIP_CALL_MESSAGE_PROCEEDING : EXOSIP_MESSAGE_PROCEEDING;
    queue_event(answer_event_type(base, response), ids, osip_transaction->orig_request, response);
}

void Stack::Impl::answer_automatically(Transaction &transaction, const osip_message_t &request,
                                       int status) {
    transaction.role = Role::Automatic;
    // Set here because this path bypasses send_server_answer, which relies on the flag to refuse a
    // second final answer.
    transaction.final_sent = status >= 200;
    send_on_transaction(transaction,
                        build_response(request, status, status > 100 ? new_tag() : ""));
}

// Only a dotted IPv4 host gets marked; inet_pton rejects names and IPv6 text. The key is in
// network byte order, so lookups must use the same order.
void Stack::Impl::know_source(const osip_message_t &answer) {
    std::string host;
    int port = 0;
    in_addr address{};
    // The destination is the request's real source (intake.cpp fixed its top Via).
    if (response_destination(answer, &host, &port) &&
        inet_pton(AF_INET, host.c_str(), &address) == 1) {
        known_sources.mark(address.s_addr, Clock::now());
    }
}

// Provisional answers may be sent repeatedly, but after a final one each further call returns
// WRONG_STATE. With no message, status 404 is built here while 180 is a BAD_PARAMETER.
int Stack::Impl::send_server_answer(Transaction &transaction, int status, MessagePtr answer) {
    if (transaction.final_sent) {
        return WRONG_STATE;
    }
    if (!answer) {
        // Only final answers can be built without the caller's message.
        if (status < 200 || status > 699) {
            return BAD_PARAMETER;
        }
        answer = build_answer(transaction, status);
    }
    if (!MSG_IS_RESPONSE(answer.get()) || answer->status_code > 699) {
        return BAD_PARAMETER;
    }
    transaction.final_sent = answer->status_code >= 200;
    if (MSG_IS_STATUS_2XX(answer.get()) && MSG_IS_REGISTER(transaction.osip->orig_request)) {
        // Must run before the send, which moves the answer away.
        know_source(*answer);
    }
    send_on_transaction(transaction, std::move(answer));
    run_for_caller();
    return OK;
}

// Replaces completed server transactions by the text of their answer, so that they can be freed
// early. repeat_stored_answer then serves the retransmissions.
void Stack::Impl::store_final_answers() {
    std::vector<int> tids;
    // Swapping empties the shared list first, so an id added during the loop waits for the next
    // run.
    tids.swap(finally_answered);
    const Clock::time_point now = Clock::now();
    for (int tid : tids) {
        Transaction *transaction = find_transaction(tid);
        if (transaction == nullptr || transaction->osip->state != NIST_COMPLETED ||
            transaction->osip->last_response == nullptr) {
            continue;
        }
        const osip_transaction_t &osip_transaction = *transaction->osip;
        std::optional<std::string> key = retransmission_key(*osip_transaction.orig_request);
        AnsweredRequest stored;
        char *text = nullptr;
        size_t length = 0;
        // Otherwise the transaction absorbs the retransmissions until its timer J.
        if (!key ||
            !response_destination(*osip_transaction.last_response, &stored.host, &stored.port) ||
            osip_message_to_str(osip_transaction.last_response, &text, &length) != 0) {
            continue;
        }
        OsipString owned(text);
        stored.key = std::move(*key);
        stored.tid = tid;
        stored.role = transaction->role;
        stored.cid = transaction->cid;
        stored.did = transaction->did;
        stored.answer.assign(text, length);
        stored.expires = now + std::chrono::milliseconds(64 * timing.t1_ms);
        stored_answers.add(std::move(stored));
        // Has to come last: osip_transaction refers into the object freed here, and everything
        // stored was copied out before.
        free_transaction(transaction->osip);
    }
}

// Returns false when the request has no key or no unexpired answer is stored. A hit sends the
// saved text to the saved destination without opening a transaction.
bool Stack::Impl::repeat_stored_answer(const osip_message_t &request) {
    std::optional<std::string> key = retransmission_key(request);
    const AnsweredRequest *stored = key ? stored_answers.by_key(*key, Clock::now()) : nullptr;
    if (stored == nullptr) {
        return false;
    }
    send_text(stored->answer, stored->host, stored->port);
    return true;
}

MessagePtr Stack::Impl::build_answer(Transaction &transaction, int status) {
    const osip_message_t &request = *transaction.osip->orig_request;
    // The tag is made once and kept, so building twice for one transaction gives the same To tag.
    // A request that already has a To tag gets no new one.
    if (transaction.local_tag.empty() && tag_of(request.to) == nullptr) {
        transaction.local_tag = new_tag();
    }
    return build_response(request, status, status > 100 ? transaction.local_tag : "");
}

}  // namespace sipua
