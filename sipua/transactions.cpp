// Transactions: osip's callbacks, opening server and client transactions with the instance's
// timing, handing them messages, running osip's passes, and freeing what osip has killed.
#include <algorithm>
#include <cstring>

#include "sipua/stack.h"

namespace sipua {
namespace {

// When `ms` from now falls, on osip's clock.
timeval from_now(int ms) {
    timeval when{};
    osip_gettimeofday(&when, nullptr);
    when.tv_sec += ms / 1000;
    when.tv_usec += (ms % 1000) * 1000;
    if (when.tv_usec >= 1000000) {
        when.tv_sec += 1;
        when.tv_usec -= 1000000;
    }
    return when;
}

bool is_armed(const timeval &timer) {
    return timer.tv_sec != -1;
}

}  // namespace

Stack::Impl *Stack::Impl::owner(osip_transaction_t *transaction) {
    return static_cast<Impl *>(
        osip_get_application_context(static_cast<osip_t *>(transaction->config)));
}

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
        case OSIP_ICT_STATUS_2XX_RECEIVED_AGAIN:
            impl->handle_unmatched_response(*message);
            break;
        default:
            break;
    }
}

void Stack::Impl::on_osip_kill(int type, osip_transaction_t *transaction) {
    (void)type;
    owner(transaction)->dead.push_back(transaction);
}

// A request that cannot be sent ends as one that is never answered.
void Stack::Impl::on_osip_transport_error(int type, osip_transaction_t *transaction, int error) {
    (void)error;
    if (type == OSIP_NICT_TRANSPORT_ERROR) {
        owner(transaction)->on_non_invite_answer(transaction, nullptr);
    } else if (type == OSIP_ICT_TRANSPORT_ERROR) {
        owner(transaction)->on_invite_answer(transaction, nullptr);
    }
}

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

void Stack::Impl::apply_timing(osip_transaction_t *transaction) {
    const int t1 = timing.t1_ms;
    const int t64 = 64 * t1;
    switch (transaction->ctx_type) {
        case ICT: {
            osip_ict_t *ict = transaction->ict_context;
            ict->timer_a_length = t1;
            ict->timer_b_length = t64;
            ict->timer_d_length = t64;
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

Transaction *Stack::Impl::open_server_transaction(OsipEventPtr event, Role role,
                                                  const Dialog *dialog) {
    osip_transaction_t *created = nullptr;
    const osip_fsm_type_t type = event->type == RCV_REQINVITE ? IST : NIST;
    if (osip_transaction_init(&created, type, osip, event->sip) != 0) {
        return nullptr;
    }
    apply_timing(created);
    event->transactionid = created->transactionid;
    osip_transaction_add_event(created, event.release());
    // The machine takes the request now, so that its answers can be built from orig_request.
    if (type == IST) {
        osip_ist_execute(osip);
    } else {
        osip_nist_execute(osip);
    }
    Transaction &transaction = transactions[created->transactionid];
    transaction.osip = created;
    transaction.role = role;
    if (dialog != nullptr) {
        transaction.cid = dialog->cid;
        transaction.did = dialog->did;
    }
    return &transaction;
}

Transaction *Stack::Impl::answerable(int tid, Role role, int *result) {
    Transaction *transaction = find_transaction(tid);
    const bool server = transaction != nullptr &&
                        (transaction->osip->ctx_type == IST || transaction->osip->ctx_type == NIST);
    const bool exists = server && transaction->role == role &&
                        (role != Role::Subscription || dialogs.count(transaction->did) > 0);
    const AnsweredRequest *stored = exists ? nullptr : stored_answers.by_tid(tid, Clock::now());
    if (stored != nullptr && stored->role == role &&
        (role != Role::Subscription || dialogs.count(stored->did) > 0)) {
        *result = WRONG_STATE;
        return nullptr;
    }
    if (!exists) {
        // An INVITE we answered with a 2xx has no transaction any more, but is still known.
        bool answered = false;
        for (const auto &[cid, call] : calls) {
            answered = answered ||
                       std::find(call.answered_invites.begin(), call.answered_invites.end(), tid) !=
                           call.answered_invites.end();
        }
        *result = role == Role::Call && answered ? WRONG_STATE : NOT_FOUND;
        return nullptr;
    }
    *result = transaction->final_sent ? WRONG_STATE : OK;
    return transaction->final_sent ? nullptr : transaction;
}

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
        osip_ict_set_destination(created->ict_context, osip_strdup(host.c_str()), port);
    } else {
        osip_nict_set_destination(created->nict_context, osip_strdup(host.c_str()), port);
    }
    Transaction &transaction = transactions[created->transactionid];
    transaction.osip = created;
    transaction.role = role;
    send_on_transaction(transaction, std::move(request));
    return &transaction;
}

void Stack::Impl::send_on_transaction(Transaction &transaction, MessagePtr message) {
    if (transaction.osip->ctx_type == NIST && MSG_IS_RESPONSE(message.get()) &&
        message->status_code >= 200) {
        finally_answered.push_back(transaction.osip->transactionid);
    }
    osip_event_t *event = osip_new_outgoing_sipmessage(message.release());
    event->transactionid = transaction.osip->transactionid;
    osip_transaction_add_event(transaction.osip, event);
}

Transaction *Stack::Impl::find_transaction(int tid) {
    auto found = transactions.find(tid);
    return found == transactions.end() ? nullptr : &found->second;
}

void Stack::Impl::run_osip() {
    run_call_timers();
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    osip_timers_nist_execute(osip);
    osip_ict_execute(osip);
    osip_ist_execute(osip);
    osip_nict_execute(osip);
    osip_nist_execute(osip);
    release_dead_transactions();
    store_final_answers();
    if (stored_answers.expire(Clock::now())) {
        release_due = true;
    }
    release_finished_calls();
}

void Stack::Impl::free_transaction(osip_transaction_t *transaction) {
    transactions.erase(transaction->transactionid);
    osip_transaction_free(transaction);  // also takes it out of osip's lists
    release_due = true;
}

void Stack::Impl::release_dead_transactions() {
    std::vector<osip_transaction_t *> killed;
    killed.swap(dead);
    for (osip_transaction_t *transaction : killed) {
        free_transaction(transaction);
    }
}

void Stack::Impl::free_all() {
    for (auto &[tid, transaction] : transactions) {
        osip_transaction_free(transaction.osip);
    }
    transactions.clear();
    dead.clear();
    finally_answered.clear();
    stored_answers.clear();
    dialogs.clear();
    calls.clear();
    events.clear();
}

}  // namespace sipua
