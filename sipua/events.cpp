// Events: the names of their types, their text information, the queue and event_wait.
#include "sipua/stack.h"

namespace sipua {
namespace {

// Type values are used directly as indexes into the table of these rows, so a row's place in it
// decides which event it describes.
struct EventTypeInfo {
    const char *name;
    const char *textinfo;  // for the types the layer produces
};

// Indexed by type value, 0 to EXOSIP_EVENT_COUNT.
const EventTypeInfo event_types[] = {
    {"EXOSIP_REGISTRATION_NEW", ""},
    {"EXOSIP_REGISTRATION_SUCCESS", ""},
    {"EXOSIP_REGISTRATION_FAILURE", ""},
    {"EXOSIP_REGISTRATION_REFRESHED", ""},
    {"EXOSIP_REGISTRATION_TERMINATED", ""},
    {"EXOSIP_CALL_INVITE", "New call received!"},
    {"EXOSIP_CALL_REINVITE", "INVITE within call received!"},
    {"EXOSIP_CALL_NOANSWER", ""},
    {"EXOSIP_CALL_PROCEEDING", "Call is being processed!"},
    {"EXOSIP_CALL_RINGING", "Remote phone is ringing!"},
    {"EXOSIP_CALL_ANSWERED", "Call answered!"},
    {"EXOSIP_CALL_REDIRECTED", "Call redirected!"},
    {"EXOSIP_CALL_REQUESTFAILURE", "Call failed!"},
    {"EXOSIP_CALL_SERVERFAILURE", "Call failed on server!"},
    {"EXOSIP_CALL_GLOBALFAILURE", "Call failed globally!"},
    {"EXOSIP_CALL_ACK", "ACK received!"},
    {"EXOSIP_CALL_CANCELLED", "Call has been cancelled!"},
    {"EXOSIP_CALL_TIMEOUT", ""},
    {"EXOSIP_CALL_MESSAGE_NEW", "New request within call received!"},
    {"EXOSIP_CALL_MESSAGE_PROCEEDING", "Request within call is being processed!"},
    {"EXOSIP_CALL_MESSAGE_ANSWERED", "Request within call answered!"},
    {"EXOSIP_CALL_MESSAGE_REDIRECTED", "Request within call redirected!"},
    {"EXOSIP_CALL_MESSAGE_REQUESTFAILURE", "Request within call failed!"},
    {"EXOSIP_CALL_MESSAGE_SERVERFAILURE", "Request within call failed on server!"},
    {"EXOSIP_CALL_MESSAGE_GLOBALFAILURE", "Request within call failed globally!"},
    {"EXOSIP_CALL_CLOSED", "Bye Received!"},
    {"EXOSIP_CALL_RELEASED", "Call context released!"},
    {"EXOSIP_MESSAGE_NEW", "New request outside call received!"},
    {"EXOSIP_MESSAGE_PROCEEDING", "Request outside call is being processed!"},
    {"EXOSIP_MESSAGE_ANSWERED", "Request outside call answered!"},
    {"EXOSIP_MESSAGE_REDIRECTED", "Request outside call redirected!"},
    {"EXOSIP_MESSAGE_REQUESTFAILURE", "Request outside call failed!"},
    {"EXOSIP_MESSAGE_SERVERFAILURE", "Request outside call failed on server!"},
    {"EXOSIP_MESSAGE_GLOBALFAILURE", "Request outside call failed globally!"},
    {"EXOSIP_SUBSCRIPTION_UPDATE", ""},
    {"EXOSIP_SUBSCRIPTION_CLOSED", ""},
    {"EXOSIP_SUBSCRIPTION_NOANSWER", ""},
    {"EXOSIP_SUBSCRIPTION_PROCEEDING", ""},
    {"EXOSIP_SUBSCRIPTION_ANSWERED", ""},
    {"EXOSIP_SUBSCRIPTION_REDIRECTED", ""},
    {"EXOSIP_SUBSCRIPTION_REQUESTFAILURE", ""},
    {"EXOSIP_SUBSCRIPTION_SERVERFAILURE", ""},
    {"EXOSIP_SUBSCRIPTION_GLOBALFAILURE", ""},
    {"EXOSIP_SUBSCRIPTION_NOTIFY", ""},
    {"EXOSIP_SUBSCRIPTION_RELEASED", ""},
    {"EXOSIP_IN_SUBSCRIPTION_NEW", "New subscription received!"},
    {"EXOSIP_IN_SUBSCRIPTION_RELEASED", ""},
    {"EXOSIP_NOTIFICATION_NOANSWER", ""},
    {"EXOSIP_NOTIFICATION_PROCEEDING", ""},
    {"EXOSIP_NOTIFICATION_ANSWERED", ""},
    {"EXOSIP_NOTIFICATION_REDIRECTED", ""},
    {"EXOSIP_NOTIFICATION_REQUESTFAILURE", ""},
    {"EXOSIP_NOTIFICATION_SERVERFAILURE", ""},
    {"EXOSIP_NOTIFICATION_GLOBALFAILURE", ""},
    {"EXOSIP_EVENT_COUNT", ""},
};
// The extra row is for EXOSIP_EVENT_COUNT itself, which event_type_name accepts. This checks the
// number of rows and not their order: two swapped rows still compile and give both types the wrong
// name and text.
static_assert(sizeof event_types / sizeof event_types[0] == EXOSIP_EVENT_COUNT + 1);

// Gives up the smart pointer's ownership, because Event holds its messages as raw pointers; ~Event
// takes them back.
osip_message_t *copy_of(const osip_message_t *message) {
    return clone_message(message).release();
}

}  // namespace

// Each statement wraps one raw pointer in a temporary MessagePtr, which releases the message at
// the semicolon. The braces matter: with parentheses the statement would declare a new local
// variable called `request` and leave the member's message unreleased. A message taken from an
// event must not be used after the event is gone.
Event::~Event() {
    MessagePtr{request};
    MessagePtr{response};
    MessagePtr{ack};
}

// The upper bound is inclusive because EXOSIP_EVENT_COUNT has a row of its own.
const char *event_type_name(int type) {
    if (type < 0 || type > EXOSIP_EVENT_COUNT) {
        return "Unknown event";
    }
    return event_types[type].name;
}

// `transaction.osip` is read here, so it must still be set when an event is made from the
// transaction.
EventIds ids_of(const Transaction &transaction) {
    return {transaction.osip->transactionid, transaction.cid, transaction.did};
}

// Call with the mutex held: event_wait reads `events` under it, and nothing here locks. `type`
// indexes the table unchecked, so it must lie between 0 and EXOSIP_EVENT_COUNT.
void Stack::Impl::queue_event(int type, EventIds ids, const osip_message_t *request,
                              const osip_message_t *response, const osip_message_t *ack) {
    auto event = std::make_unique<Event>();
    event->type = type;
    event->textinfo = event_types[type].textinfo;
    event->tid = ids.tid;
    event->cid = ids.cid;
    event->did = ids.did;
    // The event gets copies of its own, so it can wait in the queue and be read by the application
    // whatever becomes of the originals.
    event->request = copy_of(request);
    event->response = copy_of(response);
    event->ack = copy_of(ack);
    events.push_back(std::move(event));
    // The internal thread tells the event loop once its turn is over and the mutex free:
    // woken for each event, the loop would only wait for the mutex the turn still holds.
    if (std::this_thread::get_id() == internal_thread) {
        events_added = true;
    } else {
        // Reached, for instance, when event_wait itself admits requests on the application's
        // thread: no turn of the internal thread is under way to pass the news on later.
        events_ready.notify_one();
    }
}

// Gives the oldest event, or null once the time has run out with nothing to report. With `s` and
// `ms` both 0 it does not sleep, yet still handles a waiting intake and returns an event that is
// ready.
EventPtr Stack::event_wait(int s, int ms) {
    std::unique_lock lock(impl->mutex);
    // Fixed once for the whole call, so waking up for an intake that yields no event does not
    // lengthen the wait: with s = 1 and ms = 500 the sleeping ends 1.5 seconds after the start,
    // however often it is interrupted.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
    // With no event ready, the requests waiting in the intake are handled here rather than
    // waiting for the thread's next turn.
    while (impl->events.empty()) {
        if (!impl->intake.empty()) {
            impl->admit_requests();
            impl->run_osip();
            impl->wake_for_timers();
            // An admitted request need not produce an event, so both queues are looked at again
            // before going to sleep.
            continue;
        }
        // The mutex is free while this sleeps, which lets the internal thread work. The intake is
        // part of the condition so that a request arriving there ends the sleep and is admitted
        // above. The result is false only when the deadline has passed and both queues are still
        // empty.
        const bool woken = impl->events_ready.wait_until(
            lock, deadline, [this] { return !impl->events.empty() || !impl->intake.empty(); });
        if (!woken) {
            return nullptr;
        }
    }
    // Ownership goes to the caller; the pop then removes just the emptied pointer.
    EventPtr event = std::move(impl->events.front());
    impl->events.pop_front();
    return event;
}

}  // namespace sipua
