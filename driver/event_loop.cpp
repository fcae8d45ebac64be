// The SIP event loop: the only consumer of the layer's events. Each turn waits at most 50 ms
// for an event, takes the ones ready behind it, then, under one hold of the global lock, runs
// the registrar's expiry check and dispatches them in the layer's order.
#include <cassert>
#include <chrono>
#include <vector>

#include "driver/driver_sip.h"

namespace {

// Pointers to member functions, so one constant table serves whichever driver instance dispatch
// runs on.
typedef void (VORN_Driver_SIP::*EventHandler)(sipua::Event *event);

struct Dispatch {
    int type;
    const char *gate;  // the admission check's kind, or null for none
    EventHandler handler;
};

// New calls and their ACKs pass the "call" gate; what follows inside a call does not.
const Dispatch dispatch_table[] = {
    {sipua::EXOSIP_CALL_INVITE, "call", &VORN_Driver_SIP::sip_on_call_invite},
    {sipua::EXOSIP_CALL_REINVITE, nullptr, &VORN_Driver_SIP::sip_on_call_reinvite},
    {sipua::EXOSIP_CALL_RINGING, nullptr, &VORN_Driver_SIP::sip_on_call_ringing},
    {sipua::EXOSIP_CALL_ANSWERED, nullptr, &VORN_Driver_SIP::sip_on_call_answered},
    {sipua::EXOSIP_CALL_REQUESTFAILURE, nullptr, &VORN_Driver_SIP::sip_on_call_requestfailure},
    {sipua::EXOSIP_CALL_SERVERFAILURE, nullptr, &VORN_Driver_SIP::sip_on_call_serverfailure},
    {sipua::EXOSIP_CALL_GLOBALFAILURE, nullptr, &VORN_Driver_SIP::sip_on_call_globalfailure},
    {sipua::EXOSIP_CALL_ACK, "call", &VORN_Driver_SIP::sip_on_call_ack},
    {sipua::EXOSIP_CALL_MESSAGE_NEW, nullptr, &VORN_Driver_SIP::sip_on_call_message_new},
    {sipua::EXOSIP_CALL_CLOSED, nullptr, &VORN_Driver_SIP::sip_on_call_closed},
    {sipua::EXOSIP_MESSAGE_NEW, "message", &VORN_Driver_SIP::sip_on_message_new},
    {sipua::EXOSIP_MESSAGE_ANSWERED, nullptr, &VORN_Driver_SIP::sip_on_chat_message_answered},
    {sipua::EXOSIP_MESSAGE_REDIRECTED, nullptr, &VORN_Driver_SIP::sip_on_chat_message_failed},
    {sipua::EXOSIP_MESSAGE_REQUESTFAILURE, nullptr, &VORN_Driver_SIP::sip_on_chat_message_failed},
    {sipua::EXOSIP_MESSAGE_SERVERFAILURE, nullptr, &VORN_Driver_SIP::sip_on_chat_message_failed},
    {sipua::EXOSIP_MESSAGE_GLOBALFAILURE, nullptr, &VORN_Driver_SIP::sip_on_chat_message_failed},
    {sipua::EXOSIP_IN_SUBSCRIPTION_NEW, nullptr, &VORN_Driver_SIP::sip_on_insubscription_new},
};

// What the layer's intake dropped or turned away under overload, told at most once a second.
class DropReport {
  public:
    void check(VORN_Driver_SIP &driver, sipua::Stack &sip) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next) {
            return;
        }
        next = now + std::chrono::seconds(1);
        const sipua::Stack::IntakeCounts counts = sip.intake_counts();
        const uint64_t stale = counts.dropped_stale - told.dropped_stale;
        const uint64_t overflow = counts.dropped_overflow - told.dropped_overflow;
        const uint64_t turned_away = counts.turned_away - told.turned_away;
        told = counts;
        if (stale + overflow > 0) {
            driver.vorn_log("warn",
                            "SIP overload: %llu requests dropped unanswered (%llu waited too long, "
                            "%llu found the queue full)",
                            static_cast<unsigned long long>(stale + overflow),
                            static_cast<unsigned long long>(stale),
                            static_cast<unsigned long long>(overflow));
        }
        if (turned_away > 0) {
            driver.vorn_log("warn",
                            "SIP overload: %llu requests answered 503 with Retry-After (the "
                            "queue was nearly full or slow)",
                            static_cast<unsigned long long>(turned_away));
        }
    }

  private:
    std::chrono::steady_clock::time_point next;
    sipua::Stack::IntakeCounts told;
};

// The most events one hold of the global lock dispatches: enough that a burst of calls does not
// pay a hand-over of the lock (and of the layer's mutex) per event, few enough that a command
// of the host waits no more than a handful of events for the lock.
constexpr size_t events_per_turn = 16;

// The first event within 50 ms and those ready behind it, taken before the global lock: what
// waits here for the layer's mutex holds up none of the host's commands.
std::vector<sipua::EventPtr> next_events(sipua::Stack &sip) {
    std::vector<sipua::EventPtr> events;
    sipua::EventPtr event = sip.event_wait(0, 50);
    while (event) {
        events.push_back(std::move(event));
        if (events.size() == events_per_turn) {
            break;
        }
        event = sip.event_wait(0, 0);
    }
    return events;
}

// Scans the table in order; null means that the loop has no handler for this event type.
const Dispatch *find_dispatch(int type) {
    for (const Dispatch &entry : dispatch_table) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::string VORN_Driver_SIP::event2string(sipua::Event *event) {
    return sipua::event_type_name(event->type);
}

// The admission check runs only for an entry that names a gate. An unlisted type or a refused
// request ends here, before any handler is called.
void VORN_Driver_SIP::dispatch(sipua::Event *event) {
    assert(vorn_lock_held());  // every handler relies on it
    const Dispatch *entry = find_dispatch(event->type);
    if (entry == nullptr) {
        return;
    }
    if (entry->gate != nullptr && !sip_require_auth(event, entry->gate)) {
        return;
    }
    (this->*entry->handler)(event);
}

void VORN_Driver_SIP::events_manager() {
    vorn_log("debug", "Events manager started");
    DropReport drops;
    for (;;) {
        std::vector<sipua::EventPtr> events = next_events(*sip);
        drops.check(*this, *sip);
        {
            VORN_GlobalLock lock;
            sip_purge_registry();
            for (const sipua::EventPtr &event : events) {
                vorn_log("trace", "[tid:%03d, evt:%s] - %s", event->tid,
                         event2string(event.get()).c_str(), event->textinfo.c_str());
                dispatch(event.get());
            }
        }
        // Freed outside the global lock: the events' messages are the layer's copies.
        events.clear();
        // Once a turn, not once an event: it has work only after a redirect.
        sip->automatic_action();
        sip->automatic_refresh();
        if (events_stop) {
            break;
        }
    }
}
