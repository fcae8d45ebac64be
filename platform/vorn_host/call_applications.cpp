/*
 * Turns call events into commands for the driver. A "start" picks the service for an incoming
 * call, enters it in `calls`, sets up its audio or bridge, then rings and answers it, at once or
 * through the scheduler; events after that matter only to bridged calls. Steps carry a call id and
 * look the call up afresh, so an ended call costs them nothing. When a call leaves the call table
 * its entry goes, and its recording may be written. stop() bars further steps first, then hangs up
 * and waits for the table to empty.
 */
#include "platform/vorn_host/call_applications.h"

#include <algorithm>
#include <thread>

#include "host/vorn_call.h"
#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "platform/call_audio.h"
#include "platform/vorn_host/recording_name.h"

namespace vorn {

namespace {

bool unanswered(const std::string &status) {
    return status == "start" || status == "ringing";
}

}  // namespace

CallApplications::CallApplications(IncomingSettings settings, OutgoingSettings outgoing)
    : settings(std::move(settings)), outgoing(std::move(outgoing)) {}

void CallApplications::attach(VORN_Driver *attached) {
    VORN_GlobalLock lock;
    driver = attached;
    // Replayed in the order they came, so that a call's "start" makes its entry before its later
    // events look for it.
    for (const auto &[call_id, name] : std::exchange(early, {})) {
        handle(call_id, name);
    }
}

void CallApplications::on_call_event(const std::string &call_id, const std::string &name) {
    VORN_GlobalLock lock;
    if (driver == nullptr) {
        if (!stopping) {
            early.emplace_back(call_id, name);
        }
        return;
    }
    handle(call_id, name);
}

void CallApplications::on_event(const vorn_map &event) {
    const auto name = event.find("event");
    const auto call_id = event.find("call-id");
    const auto code = event.find("code");
    // Events without a digit (a flash, an unknown event) have nothing to pass on.
    if (name == event.end() || name->second != "call-dtmf" || call_id == event.end() ||
        code == event.end()) {
        return;
    }
    // Taken only once the event is known to carry a digit, so other events never wait for the
    // lock. A digit that comes before attach is dropped, not kept.
    VORN_GlobalLock lock;
    if (driver != nullptr && !stopping) {
        bridge_digit(call_id->second, code->second);
    }
}

void CallApplications::handle(const std::string &call_id, const std::string &name) {
    if (stopping) {
        return;
    }
    if (name == "start") {
        start_incoming(call_id);
        return;
    }
    const auto found = calls.find(call_id);
    if (found == calls.end()) {
        return;
    }
    // bridge_event may end the bridge and clear this partner, but it erases no entry of `calls`,
    // so the reference it gets stays valid.
    if (!found->second.partner.empty()) {
        bridge_event(call_id, found->second, name);
    }
}

// A number for which the dial plan gives no service is taken as an agent's name: a call to "200"
// without such a service goes to start_bridge, which refuses it with "not-exists" when the driver
// does not know that destination.
Service CallApplications::service_for(VORN_Call &call) const {
    if (settings.action != IncomingAction::dial_plan) {
        return {.action = settings.action, .file = settings.file, .folder = settings.folder};
    }
    const Service *service = settings.service(call.get_property("to"));
    return service != nullptr ? *service : Service{.action = IncomingAction::bridge};
}

void CallApplications::start_incoming(const std::string &call_id) {
    VORN_Call *call = driver->get_call(call_id);
    // A bridge's own calls are known before their "start" comes.
    if (call == nullptr || calls.contains(call_id)) {
        return;
    }
    if (call->get_property("dir") == "out") {
        start_outgoing(call_id, *call);
        return;
    }
    if (call->get_property("dir") != "in" || settings.action == IncomingAction::none) {
        return;
    }
    const Service service = service_for(*call);
    // Must precede the steps below: answer_call does nothing for a call without an entry, and a
    // step with no delay runs before this method returns. The folder is kept for on_call_ended.
    calls[call_id] =
        HostCall{.application = service.action, .folder = service.folder, .incoming = true};
    std::string error;
    switch (service.action) {
        case IncomingAction::bridge:
            start_bridge(call_id, *call);
            return;  // it rings and answers when the called side does
        case IncomingAction::echo:
            call->audio().play_echo();
            break;
        case IncomingAction::tone:
            call->audio().play_tone(tone_frequency, tone_amplitude);
            break;
        case IncomingAction::play:
            if (!call->audio().play_wav(service.file, &error)) {
                driver->vorn_log("warn", "Call '%s' hears silence: %s", call_id.c_str(),
                                 error.c_str());
            }
            break;
        case IncomingAction::record:
            call->audio().record();
            break;
        // A rejected call needs no audio: answer() refuses it when the answer delay is over.
        case IncomingAction::reject:
        case IncomingAction::none:
        case IncomingAction::dial_plan:
            break;
    }
    // With a ring delay of 0 and an answer delay of 2000 ms the call rings at once and is answered
    // two seconds later; with both 0 it is answered without ringing.
    if (settings.ring_delay < settings.answer_delay) {
        later(settings.ring_delay, &CallApplications::ring, call_id);
    }
    later(settings.answer_delay, &CallApplications::answer, call_id);
}

void CallApplications::later(std::chrono::milliseconds delay, Step step,
                             const std::string &call_id) {
    // A step due now runs in this hold: handing it to the scheduler's thread would only add a
    // thread switch and another wait for the global lock to each call.
    if (delay.count() <= 0) {
        (this->*step)(call_id);
        return;
    }
    // Captures a copy of the id, not the call, which may be gone when the step is due; ring and
    // answer then find no call and do nothing.
    const bool scheduled = scheduler.schedule(delay, [this, step, call_id] {
        VORN_GlobalLock lock;
        // stop() may have set this while the step waited for the lock.
        if (!stopping) {
            (this->*step)(call_id);
        }
    });
    if (!scheduled) {
        driver->vorn_log("warn",
                         "Too many calls wait for the host: call '%s' waits for the console",
                         call_id.c_str());
    }
}

void CallApplications::ring(const std::string &call_id) {
    VORN_Call *call = driver->get_call(call_id);
    if (call != nullptr && call->get_status() == "start") {
        run(&VORN_Driver::execute_call_ringing, {{"call-id", call_id}});
    }
}

void CallApplications::answer(const std::string &call_id) {
    const auto found = calls.find(call_id);
    if (found != calls.end() && found->second.application == IncomingAction::reject) {
        VORN_Call *call = driver->get_call(call_id);
        if (call != nullptr && unanswered(call->get_status())) {
            refuse(call_id, settings.reason);
        }
    } else if (!answer_call(call_id)) {
        refuse(call_id, "not-acceptable");
    }
}

bool CallApplications::answer_call(const std::string &call_id) {
    VORN_Call *call = driver->get_call(call_id);
    const auto found = calls.find(call_id);
    // Nothing left to answer counts as success, because on false the callers refuse the call or
    // end its bridge. answer_sent prevents a second answer while the status still reads "start" or
    // "ringing".
    if (call == nullptr || found == calls.end() || found->second.answer_sent ||
        !unanswered(call->get_status())) {
        return true;
    }
    vorn_map result = run(&VORN_Driver::execute_call_answer, {{"call-id", call_id}});
    if (result["_command"] != "ok") {
        driver->vorn_log("warn", "Cannot answer call '%s': %s", call_id.c_str(),
                         result["code"].c_str());
        return false;
    }
    // Set only once the driver has accepted the answer: on_call_ended then keeps a recording, and
    // hang_up finishes the call instead of refusing it.
    found->second.answer_sent = true;
    return true;
}

void CallApplications::refuse(const std::string &call_id, const std::string &reason) {
    run(&VORN_Driver::execute_call_failed, {{"call-id", call_id}, {"reason", reason}});
}

void CallApplications::hang_up(const std::string &call_id, const std::string &reason) {
    VORN_Call *call = driver->get_call(call_id);
    // Happens when on_call_ended ends a bridge: that call has left the table, so only its partner
    // is hung up.
    if (call == nullptr) {
        return;
    }
    const auto found = calls.find(call_id);
    const bool answer_sent = found != calls.end() && found->second.answer_sent;
    if (call->get_property("dir") == "in" && unanswered(call->get_status()) && !answer_sent) {
        refuse(call_id, reason);
    } else {
        run(&VORN_Driver::execute_call_finished, {{"call-id", call_id}});
    }
}

// Callers read "_command" in the result, "ok" on success, and "code" for the cause of a failure.
vorn_map CallApplications::run(CommandSlot slot, vorn_map command) {
    vorn_map result;
    (driver->*slot)(&command, &result);
    return result;
}

void CallApplications::on_call_ended(VORN_Call &call) {
    const std::string call_id = call.get_id();
    std::string folder;
    std::string path;
    VORN_Driver *logger = nullptr;
    {
        VORN_GlobalLock lock;
        if (!stopping) {
            // Hangs up the partner too; a call without a bridge is left as it is. During a stop
            // this is skipped, since stop() hangs up the live calls itself.
            end_bridge(call_id, "unavailable");
        }
        const auto found = calls.find(call_id);
        if (found == calls.end()) {
            return;
        }
        // Read before the erase below destroys the entry. A call that ended unanswered leaves no
        // file.
        const bool recorded =
            found->second.application == IncomingAction::record && found->second.answer_sent;
        folder = found->second.folder;
        calls.erase(found);
        if (!recorded) {
            return;
        }
        logger = driver;
        const std::string name = recording_file_name(call_id);
        if (name.empty()) {
            logger->vorn_log("warn", "Call id '%s' makes no file name: its recording is dropped",
                             call_id.c_str());
            return;
        }
        path = folder + "/" + name;
    }
    // The call is ours alone now (see HostContext::on_call_ended): no lock needed to write it.
    std::string error;
    if (call.audio().save_recording(path, &error)) {
        logger->vorn_log("info", "Recording of call '%s' kept in '%s'", call_id.c_str(),
                         path.c_str());
    } else {
        logger->vorn_log("warn", "Cannot keep the recording of call '%s': %s", call_id.c_str(),
                         error.c_str());
    }
}

void CallApplications::drain() {
    VORN_GlobalLock lock;
    if (driver != nullptr) {
        vorn_map command{{"_command", "drain"}, {"enabled", "true"}};
        vorn_map result;
        driver->execute(&command, &result);
    }
}

size_t CallApplications::live_calls() {
    VORN_GlobalLock lock;
    if (driver == nullptr) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(driver->calls.begin(), driver->calls.end(),
                                             [](const auto &entry) { return entry.second; }));
}

void CallApplications::stop(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
    {
        VORN_GlobalLock lock;
        // Set before the hang-ups, so that the events they cause start, answer or bridge nothing
        // more.
        stopping = true;
    }
    // Runs with the lock free: a step in progress may be waiting for it, and holding it here would
    // block both.
    scheduler.stop();  // a step that runs ends first; none runs afterwards
    {
        VORN_GlobalLock lock;
        if (driver == nullptr) {
            return;
        }
        // Copied first, since hanging up may change the table being walked.
        std::vector<std::string> ids;
        for (const auto &[call_id, call] : driver->calls) {
            ids.push_back(call_id);
        }
        if (ids.empty()) {
            return;
        }
        for (const std::string &call_id : ids) {
            hang_up(call_id, "service");
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The lock is held only inside this call, so calls can leave the table between two looks.
        const size_t left = live_calls();
        if (left == 0) {
            std::this_thread::sleep_for(settle);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            driver->vorn_log("warn", "%zu calls were still up when the host quit", left);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vorn
