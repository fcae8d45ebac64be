// What vorn-host does with calls on its own: it answers incoming calls as its settings say
// (echo, tone, play, record or reject, after the ringing and answer delays) or bridges them to
// another agent of this host, passing ringing, answer, hold, hang-up and DTMF digits across;
// with its dial plan, the number called picks one of these.
//
// Threads: call events and disposals come from the host context's delivery thread without the
// global lock; delayed steps run on the scheduler's thread; stop runs on the main thread. Each
// takes the global lock, which guards the state below as it guards the call table that state
// follows, and calls the driver's operations with it held. A VORN_Call is never kept beyond
// one holding of the lock: the driver may end a call whenever the lock is free.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/vorn_map.h"
#include "platform/vorn_host/host_settings.h"
#include "platform/vorn_host/scheduler.h"

class VORN_Driver;
class VORN_Call;

namespace vorn {

class CallApplications {
  public:
    explicit CallApplications(IncomingSettings settings, OutgoingSettings outgoing = {});
    CallApplications(const CallApplications &) = delete;
    CallApplications &operator=(const CallApplications &) = delete;

    // The driver whose calls these are; the call events that came before are handled now.
    void attach(VORN_Driver *driver);

    // From the delivery thread, without the global lock.
    void on_call_event(const std::string &call_id, const std::string &name);
    // A free-standing event: a digit a bridged call received goes to the other call.
    void on_event(const vorn_map &event);
    // The call has left the call table: keeps its recording, ends its bridge.
    void on_call_ended(VORN_Call &call);

    // At a graceful stop, before `stop`: the driver refuses new calls from now on (its "drain"
    // command), while the live calls go on.
    void drain();
    // The calls in the call table.
    size_t live_calls();

    // At quit, before the driver is destroyed: no automatic step runs from now on; every live
    // call is hung up (an unanswered incoming one refused with "service"), the host waits up to
    // `timeout` for them to leave the call table, then `settle` more, so that the driver's
    // event loop can send what ends them before the driver goes. Recordings are still kept
    // afterwards.
    void stop(std::chrono::milliseconds timeout, std::chrono::milliseconds settle);

  private:
    static constexpr double tone_frequency = 1000;  // "tone", in and out
    static constexpr double tone_amplitude = 0.5;

    using CommandSlot = void (VORN_Driver::*)(vorn_map *, vorn_map *);
    using Step = void (CallApplications::*)(const std::string &);

    struct HostCall {
        IncomingAction application = IncomingAction::none;
        std::string folder = {};  // "record": where its recording goes
        bool incoming = false;
        std::string partner = {};       // the other call of its bridge, until the bridge ends
        bool answer_sent = false;       // the host has answered it (placed calls: always)
        bool held_by_peer = false;      // "remotehold" has come, "resumed" not yet
        bool held_for_partner = false;  // the host holds it because its partner is held
    };

    // With the global lock held, as all below.
    void handle(const std::string &call_id, const std::string &name);
    void start_incoming(const std::string &call_id);
    // What the settings run on the incoming call: the dial plan's pick for its number, or the
    // one incoming action.
    Service service_for(VORN_Call &call) const;
    void later(std::chrono::milliseconds delay, Step step, const std::string &call_id);
    void ring(const std::string &call_id);
    void answer(const std::string &call_id);
    // False when the driver would not answer (the reason logged); true when it answered or
    // nothing was left to answer.
    bool answer_call(const std::string &call_id);
    void refuse(const std::string &call_id, const std::string &reason);
    // Ends a live call: refused for `reason` when it is incoming and unanswered, else hung up.
    void hang_up(const std::string &call_id, const std::string &reason);
    vorn_map run(CommandSlot slot, vorn_map command);

    // outgoing_calls.cpp: a call placed from the console gets the outgoing settings' audio.
    void start_outgoing(const std::string &call_id, VORN_Call &call);

    // bridge.cpp
    void start_bridge(const std::string &call_id, VORN_Call &call);
    // An event of a bridged call, `leg`.
    void bridge_event(const std::string &call_id, HostCall &leg, const std::string &name);
    // Ends the bridge of the call, if any: both calls still live are ended for `reason`.
    void end_bridge(const std::string &call_id, const std::string &reason);
    // Plays a digit that the bridged call `call_id` received into its partner, in the way its
    // partner's agent takes digits.
    void bridge_digit(const std::string &call_id, const std::string &code);

    const IncomingSettings settings;
    const OutgoingSettings outgoing;
    VORN_Driver *driver = nullptr;
    std::vector<std::pair<std::string, std::string>> early;  // events before attach
    std::map<std::string, HostCall> calls;                   // the calls it runs something on
    bool stopping = false;
    Scheduler scheduler;  // last, so that its thread ends before the members above go
};

}  // namespace vorn
