// The bridge: an incoming call joined to a call the host places to the agent it was meant for,
// so that two phones of this host reach each other through it. The called side leads: its
// ringing and answer are passed to the caller; hold, resume, hang-up and digits pass either
// way.
#include "host/vorn_call.h"
#include "host/vorn_driver.h"
#include "platform/call_audio.h"
#include "platform/vorn_host/call_applications.h"

namespace vorn {

namespace {

// What the caller hears when the called side cannot be reached, by the driver's answer to the
// call attempt or by how the called side ended.
std::string refusal_for(const std::string &outcome) {
    if (outcome == "aor_is_full" || outcome == "busy") {
        return "busy";
    }
    return outcome == "unknown_destination" ? "not-exists" : "unavailable";
}

bool ends_call(const std::string &event) {
    return event == "finished" || event == "cancelled" || event == "failed" || event == "busy" ||
           event == "refused";
}

}  // namespace

void CallApplications::start_bridge(const std::string &call_id, VORN_Call &call) {
    // The agent the call is meant for comes from the peer's To header: it must be a plain user
    // name, so that the destination names a user of this host and nothing else.
    const std::string user = call.get_property("to");
    if (!plain_user_name(user)) {
        driver->vorn_log("warn", "Cannot bridge call '%s': '%s' is no user name", call_id.c_str(),
                         user.c_str());
        refuse(call_id, "not-exists");
        return;
    }
    vorn_map result = run(&VORN_Driver::execute_call_start,
                          {{"from", call.get_property("aor")}, {"to", user + "@127.0.0.1"}});
    const std::string other = result["call-id"];
    VORN_Call *leg = result["_command"] == "ok" ? driver->get_call(other) : nullptr;
    if (leg == nullptr) {
        driver->vorn_log("warn", "Cannot bridge call '%s' to '%s': %s", call_id.c_str(),
                         user.c_str(), result["code"].c_str());
        refuse(call_id, refusal_for(result["code"]));
        return;
    }
    VORN_CallAudio::join(call.audio(), leg->audio());
    calls[call_id].partner = other;
    calls[other] = HostCall{.application = IncomingAction::bridge, .partner = call_id};
    driver->vorn_log("info", "Bridging call '%s' to call '%s' for '%s'", call_id.c_str(),
                     other.c_str(), user.c_str());
}

void CallApplications::bridge_event(const std::string &call_id, HostCall &leg,
                                    const std::string &name) {
    const std::string partner = leg.partner;
    const auto found = calls.find(partner);
    if (found == calls.end()) {
        return;  // not while bridged: a bridge ends before either of its calls leaves
    }
    HostCall &other = found->second;
    if (ends_call(name)) {
        end_bridge(call_id, refusal_for(name));
    } else if (name == "ringing" && !leg.incoming) {
        ring(partner);
    } else if (name == "answered" && !leg.incoming) {
        if (!answer_call(partner)) {
            end_bridge(call_id, "not-acceptable");
        }
    } else if (name == "remotehold" && !leg.held_by_peer) {
        leg.held_by_peer = true;
        if (!other.held_for_partner) {
            other.held_for_partner = true;
            run(&VORN_Driver::execute_call_hold, {{"call-id", partner}});
        }
    } else if (name == "resumed" && leg.held_by_peer) {
        leg.held_by_peer = false;
        if (other.held_for_partner) {
            other.held_for_partner = false;
            run(&VORN_Driver::execute_call_resume, {{"call-id", partner}});
        }
    }
}

void CallApplications::bridge_digit(const std::string &call_id, const std::string &code) {
    const auto leg = calls.find(call_id);
    if (leg == calls.end() || leg->second.partner.empty()) {
        return;
    }
    const std::string &partner = leg->second.partner;
    vorn_map result = run(&VORN_Driver::execute_call_dtmf, {{"call-id", partner}, {"code", code}});
    if (result["_command"] != "ok") {
        driver->vorn_log("warn", "Cannot pass digit '%s' of call '%s' to call '%s': %s",
                         code.c_str(), call_id.c_str(), partner.c_str(), result["code"].c_str());
    }
}

void CallApplications::end_bridge(const std::string &call_id, const std::string &reason) {
    const auto leg = calls.find(call_id);
    if (leg == calls.end() || leg->second.partner.empty()) {
        return;
    }
    const std::string partner = std::exchange(leg->second.partner, {});
    if (const auto other = calls.find(partner); other != calls.end()) {
        other->second.partner.clear();
    }
    hang_up(call_id, reason);
    hang_up(partner, reason);
}

}  // namespace vorn
