/*
 * Gives the call-control code its table lookups, status changes and message helpers. Hold changes
 * go through change_hold(), which compares the call's present status with the kind of hold and
 * leaves the update and its event to change_status().
 */
#include "calls/common.h"

#include "driver/numbers.h"

VORN_Driver_SIP_RTP *find_rtp(VORN_Driver_SIP &driver, const std::string &call_id) {
    const auto found = driver.rtp_table.find(call_id);
    return found == driver.rtp_table.end() ? nullptr : found->second;
}

sdp_message_t *find_sdp(VORN_Driver_SIP &driver, const std::string &call_id) {
    const auto found = driver.sdp_table.find(call_id);
    return found == driver.sdp_table.end() ? nullptr : found->second;
}

void change_status(VORN_Driver_SIP &driver, VORN_Call *call, const char *status,
                   const char *event) {
    // The status is set first, so whoever handles the event finds the new one.
    call->set_status(status);
    driver.raise_call_event(call->get_id(), event);
}

bool change_hold(VORN_Driver_SIP &driver, VORN_Call *call, bool held, const char *hold) {
    const std::string status = call->get_status();
    if (status == hold) {
        if (!held) {
            change_status(driver, call, "inprogress", "resumed");
        }
        return true;
    }
    // Only a call in progress can become held: one with status "remotehold" asked for "localhold"
    // keeps its status and gives false.
    if (held && status == "inprogress") {
        change_status(driver, call, hold, hold);
        return true;
    }
    return false;
}

osip_message_t *build_unavailable_for_now(VORN_Driver_SIP &driver, int tid) {
    osip_message_t *answer = nullptr;
    // Any result but 0 counts as no answer. A message that is returned is still unsent, and
    // sending it is left to the caller.
    if (driver.sip->call_build_answer(tid, unavailable_for_now, &answer) != 0) {
        return nullptr;
    }
    if (answer != nullptr) {
        osip_message_set_header(answer, "Retry-After", "10");
    }
    return answer;
}

int call_number(VORN_Call *call, const char *property) {
    return read_number(call->get_property(property));
}

void set_sdp_body(osip_message_t *message, const std::string &sdp) {
    if (sdp.empty()) {
        return;
    }
    osip_message_set_body(message, sdp.c_str(), sdp.size());
    osip_message_set_content_type(message, "application/sdp");
}
