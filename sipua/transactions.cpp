// Transactions: osip's callbacks, opening server and client transactions with the instance's
// timing, finding them by their keys, and freeing what osip has killed.
//
// osip keeps its transactions in four lists that its passes and searches walk whole, so that
// each datagram and each turn would cost every live transaction of a kind. Here the lists stay
// empty: the layer finds a transaction through its own indexes (this file) and runs only the
// transactions that have events or a timer due (transaction_runs.cpp).
#include <algorithm>
#include <cstring>

#include "sipua/stack.h"
#include "sipua/transaction_keys.h"

namespace sipua {
namespace {

// When `ms` from now falls, on osip's clock.
timeval from_now(int ms) {
    // Expects `ms` not to be negative. The whole seconds and the rest are added apart: 1500 ms
    // from a clock at 10 s and 700000 us gives 11 s and 1200000 us.
    timeval when{};
    osip_gettimeofday(&when, nullptr);
    when.tv_sec += ms / 1000;
    when.tv_usec += (ms % 1000) * 1000;
    // One carry is enough, as both parts are below a million microseconds: 11 s and 1200000 us
    // becomes 12 s and 200000 us.
    if (when.tv_usec >= 1000000) {
        when.tv_sec += 1;
        when.tv_usec -= 1000000;
    }
    return when;
}

}  // namespace

// Unlinks the elements without freeing them. The lists passed here just borrow transactions that
// the `transactions` map keeps track of.
void empty_list(osip_list_t &list) {
    while (osip_list_size(&list) > 0) {
        osip_list_remove(&list, 0);
    }
}

// The callbacks are plain functions that get no object from osip. The way back to one leads from
// the transaction to the osip_t it was opened with, whose application context install_callbacks
// set to the Impl.
Stack::Impl *Stack::Impl::owner(osip_transaction_t *transaction) {
    return static_cast<Impl *>(
        osip_get_application_context(static_cast<osip_t *>(transaction->config)));
}

// osip calls this while it executes a transaction, so it runs inside run_ready_transactions or
// osip's timer passes. What it queues through add_event is run by the loop of
// run_ready_transactions, not here.
void Stack::Impl::on_osip_message(int type, osip_transaction_t *transaction,
                                  osip_message_t *message) {
    Impl *impl = owner(transaction);
    switch (type) {
        case OSIP_NICT_STATUS_1XX_RECEIVED:
        case OSIP_NICT_STATUS_2XX_RECEIVED:
        case OSIP_NICT_STATUS_3XX_RECEIVED:
        case OSIP_NICT_STATUS_4XX_RECEIVED:
        case OSIP_NICT_STATUS_5XX_RECEIVED:
        case OSIP_NICT_STATUS_6XX_RECEIVED:
            impl->on_non_invite_answer(transaction, message);
            break;
        // A null message stands for "no answer came"; on_osip_transport_error reports a failed
        // send in the same way, so both ends share one path.
        case OSIP_NICT_STATUS_TIMEOUT:
            impl->on_non_invite_answer(transaction, nullptr);
            break;
        case OSIP_ICT_STATUS_1XX_RECEIVED:
        case OSIP_ICT_STATUS_2XX_RECEIVED:
        case OSIP_ICT_STATUS_3XX_RECEIVED:
        case OSIP_ICT_STATUS_4XX_RECEIVED:
        case OSIP_ICT_STATUS_5XX_RECEIVED:
        case OSIP_ICT_STATUS_6XX_RECEIVED:
            impl->on_invite_answer(transaction, message);
            break;
        case OSIP_ICT_STATUS_TIMEOUT:
            impl->on_invite_answer(transaction, nullptr);
            break;
        // The INVITE's first 2xx went to on_invite_answer; a repeat must not count as a second
        // answer there, so it takes another path.
        case OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN:
            impl->handle_unmatched_response(*message);
            break;
        case OSIP_IST_ACK_RECEIVED:
            // The ACK of a final answer other than 2xx: the transaction has nothing left to do
            // but absorb copies of that ACK, which find nothing to act on without it.
            impl->dead.push_back(transaction);
            break;
        default:
            break;
    }
}

// Lists the transaction instead of freeing it: osip is still executing it, and the loop in
// run_ready_transactions goes on reading its event queue and state afterwards.
// release_dead_transactions does the freeing from tidy_up.
void Stack::Impl::on_osip_kill(int type, osip_transaction_t *transaction) {
    (void)type;
    owner(transaction)->dead.push_back(transaction);
}

// A request that cannot be sent ends as one that is never answered.
void Stack::Impl::on_osip_transport_error(int type, osip_transaction_t *transaction, int error) {
    (void)error;
    // Transport errors of the server kinds match neither branch and are passed over here.
    if (type == OSIP_NICT_TRANSPORT_ERROR) {
        owner(transaction)->on_non_invite_answer(transaction, nullptr);
    } else if (type == OSIP_ICT_TRANSPORT_ERROR) {
        owner(transaction)->on_invite_answer(transaction, nullptr);
    }
}

// True for a client transaction that has no final answer yet. osip numbers the states of its four
// machines in one enum, so the state alone also tells the kind, and a server transaction comes out
// false.
bool Stack::Impl::is_pending(const Transaction &transaction) const {
    switch (transaction.osip->state) {
        case ICT_PRE_CALLING:
        case ICT_CALLING:
        case ICT_PROCEEDING:
        case NICT_PRE_TRYING:
        case NICT_TRYING:
        case NICT_PROCEEDING:
            return true;
        default:
            return false;
    }
}

// Each callback slot of a kind gets the same function, which sorts by the type it is passed. The
// context has to be set before a transaction runs, because owner() reads it in the callbacks.
void Stack::Impl::install_callbacks() {
    osip_set_application_context(osip, this);
    osip_set_cb_send_message(osip, on_osip_send);
    for (int type = 0; type < OSIP_MESSAGE_CALLBACK_COUNT; ++type) {
        osip_set_message_callback(osip, type, on_osip_message);
    }
    for (int type = 0; type < OSIP_KILL_CALLBACK_COUNT; ++type) {
        osip_set_kill_transaction_callback(osip, type, on_osip_kill);
    }
    for (int type = 0; type < OSIP_TRANSPORT_ERROR_CALLBACK_COUNT; ++type) {
        osip_set_transport_error_callback(osip, type, on_osip_transport_error);
    }
}

// Has to run between osip_transaction_init and the first event, so that the machine arms its
// timers with these lengths and not with osip's defaults. With a T1 of 500 ms, t64 is 32000 ms.
void Stack::Impl::apply_timing(osip_transaction_t *transaction) {
    const int t1 = timing.t1_ms;
    const int t64 = 64 * t1;
    switch (transaction->ctx_type) {
        case ICT: {
            osip_ict_t *ict = transaction->ict_context;
            ict->timer_a_length = t1;
            ict->timer_b_length = t64;
            ict->timer_d_length = t64;
            // A timer that osip armed at init already holds a time worked out from osip's own
            // length, so it is set anew. One that is not armed must stay so; it takes its new
            // length when the machine starts it.
            if (is_armed(ict->timer_a_start)) {
                ict->timer_a_start = from_now(t1);
            }
            if (is_armed(ict->timer_b_start)) {
                ict->timer_b_start = from_now(t64);
            }
            break;
        }
        case NICT: {
            osip_nict_t *nict = transaction->nict_context;
            nict->timer_e_length = t1;
            nict->timer_f_length = t64;
            nict->timer_k_length = timing.t4_ms;
            if (is_armed(nict->timer_f_start)) {
                nict->timer_f_start = from_now(t64);
            }
            break;
        }
        case IST:
            transaction->ist_context->timer_g_length = t1;
            transaction->ist_context->timer_h_length = t64;
            transaction->ist_context->timer_i_length = timing.t4_ms;
            break;
        case NIST:
            transaction->nist_context->timer_j_length = t64;
            break;
    }
}

// Enters a fresh osip transaction in the layer's map and in one index: by key in `server_index` or
// `client_index`, or by Call-ID for a server transaction without a key. A client transaction
// without a key goes into no index and is reached by its id. free_transaction undoes all of this.
Transaction &Stack::Impl::adopt(osip_transaction_t *created, Role role,
                                const osip_message_t &request) {
    // osip_transaction_init listed it, alone on its list: taking it off costs no walk.
    osip_remove_transaction(osip, created);
    const int tid = created->transactionid;
    Transaction &transaction = transactions[tid];
    transaction.osip = created;
    transaction.role = role;
    const bool server = created->ctx_type == IST || created->ctx_type == NIST;
    std::optional<std::string> key = server ? retransmission_key(request) : answer_key(request);
    if (key) {
        // The key is kept on the transaction too, since free_transaction needs it to find the
        // index entry. A later transaction with an equal key takes the entry over.
        transaction.key = std::move(*key);
        (server ? server_index : client_index)[transaction.key] = tid;
    } else if (server) {
        transaction.call_id = call_id_text(request);
        server_by_call_id.emplace(transaction.call_id, tid);
    }
    return transaction;
}

// Moves a transaction from the call and dialog it belonged to over to the given ones. 0 means
// none, so attach(transaction, 0, 0) detaches it. Call and dialog ids are keys of the same map, so
// a call and a dialog must not share a number.
void Stack::Impl::attach(Transaction &transaction, int cid, int did) {
    const int tid = transaction.osip->transactionid;
    for (int old_id : {transaction.cid, transaction.did}) {
        auto held = transactions_of.find(old_id);
        if (old_id != 0 && held != transactions_of.end()) {
            std::erase(held->second, tid);
            // An id stays a key here just while it has transactions. When the last one leaves,
            // may_release is told, as the call or dialog may have been waiting for that.
            if (held->second.empty()) {
                transactions_of.erase(held);
                may_release(old_id);
            }
        }
    }
    transaction.cid = cid;
    transaction.did = did;
    for (int new_id : {cid, did}) {
        if (new_id != 0) {
            transactions_of[new_id].push_back(tid);
        }
    }
}

// Finds the open server transaction a received request belongs to, or null when there is none. The
// event is merely read and stays the caller's.
Transaction *Stack::Impl::matching_server_transaction(osip_event_t *event) {
    const osip_message_t &request = *event->sip;
    // With a key the index decides, hit or miss: a miss does not fall through to the Call-ID
    // search, which holds just transactions opened without a key.
    if (std::optional<std::string> key = retransmission_key(request)) {
        auto found = server_index.find(*key);
        return found == server_index.end() ? nullptr : find_transaction(found->second);
    }
    // Matched as osip matches it, among the transactions of its Call-ID and kind.
    const osip_fsm_type_t kind = MSG_IS_INVITE(&request) || MSG_IS_ACK(&request) ? IST : NIST;
    osip_list_t candidates;
    osip_list_init(&candidates);
    auto [first, last] = server_by_call_id.equal_range(call_id_text(request));
    for (auto it = first; it != last; ++it) {
        Transaction *transaction = find_transaction(it->second);
        // One Call-ID can have INVITE and other transactions side by side, and osip's search
        // expects a list of a single kind. An ACK looks among the INVITE ones.
        if (transaction != nullptr && transaction->osip->ctx_type == kind) {
            osip_list_add(&candidates, transaction->osip, 0);
        }
    }
    osip_transaction_t *found = osip_transaction_find(&candidates, event);
    // osip_list_add allocated a node for each candidate, so the local list must be emptied before
    // it goes out of scope; the transactions themselves stay.
    empty_list(candidates);
    return found == nullptr ? nullptr : find_transaction(found->transactionid);
}

// Hands the event over to the transaction's queue; it takes effect when run_ready_transactions
// next runs. The `ready` flag keeps the id from being listed again for each further event, and is
// cleared just before the queue is drained.
void Stack::Impl::add_event(Transaction &transaction, osip_event_t *event) {
    event->transactionid = transaction.osip->transactionid;
    osip_transaction_add_event(transaction.osip, event);
    if (!transaction.ready) {
        transaction.ready = true;
        ready.push_back(transaction.osip->transactionid);
    }
}

Transaction *Stack::Impl::open_server_transaction(OsipEventPtr event, Role role,
                                                  const Dialog *dialog) {
    osip_transaction_t *created = nullptr;
    const osip_fsm_type_t type = event->type == RCV_REQINVITE ? IST : NIST;
    // On failure nothing has been adopted yet, and `event` is still held by its smart pointer.
    // Ownership leaves it at the release() below.
    if (osip_transaction_init(&created, type, osip, event->sip) != 0) {
        return nullptr;
    }
    apply_timing(created);
    Transaction &transaction = adopt(created, role, *event->sip);
    add_event(transaction, event.release());
    // The machine takes the request now, so that its answers can be built from orig_request.
    run_ready_transactions();
    // The reference outlives the run above even if osip ended the transaction in it, as a kill
    // just lists it on `dead`.
    if (dialog != nullptr) {
        attach(transaction, dialog->cid, dialog->did);
    }
    return &transaction;
}

// Looks up the request an application wants to answer. A pointer comes back with OK; otherwise
// null, with WRONG_STATE for a request that already has its final answer and NOT_FOUND for an id
// unknown in this role. For a subscription the dialog must still exist as well.
Transaction *Stack::Impl::answerable(int tid, Role role, int *result) {
    Transaction *transaction = find_transaction(tid);
    const bool server = transaction != nullptr &&
                        (transaction->osip->ctx_type == IST || transaction->osip->ctx_type == NIST);
    const bool exists = server && transaction->role == role &&
                        (role != Role::Subscription || dialogs.count(transaction->did) > 0);
    // Asked just when no live transaction fits: an answered request can outlast its transaction as
    // a stored answer, and must then give WRONG_STATE and not NOT_FOUND.
    const AnsweredRequest *stored = exists ? nullptr : stored_answers.by_tid(tid, Clock::now());
    if (stored != nullptr && stored->role == role &&
        (role != Role::Subscription || dialogs.count(stored->did) > 0)) {
        *result = WRONG_STATE;
        return nullptr;
    }
    if (!exists) {
        // An INVITE we answered with a 2xx has no transaction any more, but is still known.
        const bool answered = answered_invites.contains(tid);
        *result = role == Role::Call && answered ? WRONG_STATE : NOT_FOUND;
        return nullptr;
    }
    *result = transaction->final_sent ? WRONG_STATE : OK;
    return transaction->final_sent ? nullptr : transaction;
}

// Takes over the request. Null means that it has no usable destination or that osip refused it,
// and the request is then freed with its pointer.
Transaction *Stack::Impl::open_client_transaction(MessagePtr request, Role role) {
    std::string host;
    int port = 0;
    if (!request_destination(*request, &host, &port)) {
        return nullptr;
    }
    osip_transaction_t *created = nullptr;
    const osip_fsm_type_t type = MSG_IS_INVITE(request.get()) ? ICT : NICT;
    if (osip_transaction_init(&created, type, osip, request.get()) != 0) {
        return nullptr;
    }
    apply_timing(created);
    if (type == ICT) {
        // osip keeps this pointer and frees it with the transaction's context, so it needs its own
        // copy from osip's allocator. The name is resolved later, in send_text, when the machine
        // sends.
        osip_ict_set_destination(created->ict_context, osip_strdup(host.c_str()), port);
    } else {
        osip_nict_set_destination(created->nict_context, osip_strdup(host.c_str()), port);
    }
    // adopt reads the request for its key, so it must come before the move into
    // send_on_transaction.
    Transaction &transaction = adopt(created, role, *request);
    send_on_transaction(transaction, std::move(request));
    return &transaction;
}

void Stack::Impl::send_on_transaction(Transaction &transaction, MessagePtr message) {
    if (transaction.osip->ctx_type == NIST && MSG_IS_RESPONSE(message.get()) &&
        message->status_code >= 200) {
        // A 180 is not listed, a 200 or 486 is. A filled list also makes run_for_caller set a time
        // for tidy_up, which calls store_final_answers.
        finally_answered.push_back(transaction.osip->transactionid);
    }
    add_event(transaction, osip_new_outgoing_sipmessage(message.release()));
}

// The ready list, timers and indexes hold ids and not pointers, so an id whose transaction has
// been freed meanwhile gives null here instead of a dangling pointer.
Transaction *Stack::Impl::find_transaction(int tid) {
    auto found = transactions.find(tid);
    return found == transactions.end() ? nullptr : &found->second;
}

// Clears what refers to the transaction before freeing it. attach and the index lookups need the
// map entry, so that is erased after them, and osip's object goes last because its kind is read on
// the way.
void Stack::Impl::free_transaction(osip_transaction_t *transaction) {
    const int tid = transaction->transactionid;
    Transaction *found = find_transaction(tid);
    if (found != nullptr) {
        attach(*found, 0, 0);
        auto &index = transaction->ctx_type == IST || transaction->ctx_type == NIST ? server_index
                                                                                    : client_index;
        auto entry = found->key.empty() ? index.end() : index.find(found->key);
        // The entry may belong to a newer transaction with the same key: if 7 and 9 share one and
        // the index says 9, freeing 7 must leave it.
        if (entry != index.end() && entry->second == tid) {
            index.erase(entry);
        }
        auto [first, last] = server_by_call_id.equal_range(found->call_id);
        for (auto it = first; !found->call_id.empty() && it != last; ++it) {
            if (it->second == tid) {
                // Other transactions of the Call-ID keep their entries. The erase invalidates
                // `it`, so the loop has to end here.
                server_by_call_id.erase(it);
                break;
            }
        }
        transactions.erase(tid);
    }
    osip_timers.cancel(tid);
    invite_deadlines.cancel(tid);
    // The free2 form does not take the transaction off osip's lists; adopt already did that.
    osip_transaction_free2(transaction);
}

void Stack::Impl::release_dead_transactions() {
    std::vector<osip_transaction_t *> killed;
    killed.swap(dead);
    // An INVITE's transaction may be listed twice: at its ACK and when osip ends it.
    std::sort(killed.begin(), killed.end());
    // std::unique drops just neighbouring duplicates, hence the sort. A pointer left in twice
    // would be freed twice.
    killed.erase(std::unique(killed.begin(), killed.end()), killed.end());
    for (osip_transaction_t *transaction : killed) {
        free_transaction(transaction);
    }
}

// Frees the osip objects directly: free_transaction would erase from the map while this loop walks
// it, and would call may_release for calls that are being dropped anyway.
void Stack::Impl::free_all() {
    for (auto &[tid, transaction] : transactions) {
        osip_transaction_free2(transaction.osip);
    }
    transactions.clear();
    // A transaction listed here still had its map entry, so the loop above has freed it; the
    // pointers are just dropped.
    dead.clear();
    finally_answered.clear();
    stored_answers.clear();
    intake.clear();
    known_sources.clear();
    dialogs.clear();
    calls.clear();
    events.clear();
    server_index.clear();
    server_by_call_id.clear();
    client_index.clear();
    transactions_of.clear();
    dialogs_by_call_id.clear();
    outgoing_calls_by_call_id.clear();
    answered_invites.clear();
    redirecting.clear();
    ready.clear();
    osip_timers.clear();
    invite_deadlines.clear();
    dialog_timers.clear();
    release_candidates.clear();
}

}  // namespace sipua
