// Running the transactions that have work: the events added to them, then osip's timer passes
// over lists holding only the transactions whose timer is due (`osip_timers`), then the
// layer's own timers and the clean-up of what ended.
#include <algorithm>

#include "sipua/stack.h"

namespace sipua {
namespace {

// The earliest of the timers osip's passes would look at in the transaction's state (osip
// leaves a timer armed when its state no longer uses it); none when there is none.
std::optional<timeval> next_timer(const osip_transaction_t &transaction) {
    std::optional<timeval> next;
    const auto consider = [&next](const timeval &timer) {
        if (is_armed(timer) && (!next || timercmp(&timer, &*next, <))) {
            next = timer;
        }
    };
    const state_t state = transaction.state;
    switch (transaction.ctx_type) {
        case ICT:
            if (state == ICT_CALLING) {
                consider(transaction.ict_context->timer_a_start);
                consider(transaction.ict_context->timer_b_start);
            } else if (state == ICT_COMPLETED) {
                consider(transaction.ict_context->timer_d_start);
            }
            break;
        case IST:
            if (state == IST_COMPLETED) {
                consider(transaction.ist_context->timer_g_start);
                consider(transaction.ist_context->timer_h_start);
            } else if (state == IST_CONFIRMED) {
                consider(transaction.ist_context->timer_i_start);
            }
            break;
        case NICT:
            if (state == NICT_TRYING || state == NICT_PROCEEDING) {
                consider(transaction.nict_context->timer_e_start);
                consider(transaction.nict_context->timer_f_start);
            } else if (state == NICT_COMPLETED) {
                consider(transaction.nict_context->timer_k_start);
            }
            break;
        case NIST:
            if (state == NIST_COMPLETED) {
                consider(transaction.nist_context->timer_j_start);
            }
            break;
    }
    return next;
}

osip_list_t &list_of(osip_t &osip, osip_fsm_type_t type) {
    switch (type) {
        case ICT:
            return osip.osip_ict_transactions;
        case IST:
            return osip.osip_ist_transactions;
        case NICT:
            return osip.osip_nict_transactions;
        default:
            return osip.osip_nist_transactions;
    }
}

}  // namespace

void Stack::Impl::run_osip() {
    run_transactions();
    tidy_up();
}

void Stack::Impl::run_for_caller() {
    run_transactions();
    const bool tidying = !dead.empty() || !finally_answered.empty() || !release_candidates.empty();
    if (tidying && tidy_due == Clock::time_point::max()) {
        tidy_due = Clock::now() + tidy_delay;
    }
    wake_for_timers();
}

void Stack::Impl::run_transactions() {
    run_ready_transactions();
    run_osip_timers();
    run_call_timers();
    run_ready_transactions();
}

void Stack::Impl::tidy_up() {
    tidy_due = Clock::time_point::max();
    release_dead_transactions();
    store_final_answers();
    std::vector<int> released;
    stored_answers.expire(Clock::now(), &released);
    for (int id : released) {
        may_release(id);
    }
    release_finished_calls();
}

void Stack::Impl::run_ready_transactions() {
    // What the callbacks add to a transaction lists it again, and is run in this loop.
    while (!ready.empty()) {
        std::vector<int> batch;
        batch.swap(ready);
        for (int tid : batch) {
            Transaction *transaction = find_transaction(tid);
            if (transaction == nullptr) {
                continue;
            }
            transaction->ready = false;
            osip_transaction_t *osip_transaction = transaction->osip;
            while (auto *event = static_cast<osip_event_t *>(
                       osip_fifo_tryget(osip_transaction->transactionff))) {
                osip_transaction_execute(osip_transaction, event);
            }
            schedule_osip_timer(*transaction);
        }
    }
}

void Stack::Impl::schedule_osip_timer(const Transaction &transaction) {
    const int tid = transaction.osip->transactionid;
    const std::optional<timeval> next = next_timer(*transaction.osip);
    if (!next) {
        osip_timers.cancel(tid);
        return;
    }
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    // osip fires a timer once its time has passed, not at it: one microsecond more.
    const long long from_now_us =
        (static_cast<long long>(next->tv_sec) - now.tv_sec) * 1000000 + next->tv_usec - now.tv_usec;
    osip_timers.set(tid, Clock::now() + std::chrono::microseconds(std::max(from_now_us, 0LL) + 1));
}

void Stack::Impl::run_osip_timers() {
    const std::vector<int> due = osip_timers.take_due(Clock::now());
    if (due.empty()) {
        return;
    }
    std::vector<Transaction *> listed;
    for (int tid : due) {
        if (Transaction *transaction = find_transaction(tid)) {
            osip_list_add(&list_of(*osip, transaction->osip->ctx_type), transaction->osip, 0);
            listed.push_back(transaction);
        }
    }
    // osip's own passes decide which timer fires, over lists holding just these.
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    osip_timers_nist_execute(osip);
    for (osip_fsm_type_t type : {ICT, IST, NICT, NIST}) {
        empty_list(list_of(*osip, type));
    }
    for (Transaction *transaction : listed) {
        transaction->ready = true;
        ready.push_back(transaction->osip->transactionid);
    }
}

}  // namespace sipua
