// Calls the host places: whether a destination can be called now, and the INVITE with its SDP
// offer that creates the host call and its RTP object.
#include <cassert>
#include <memory>

#include "calls/common.h"
#include "driver/command_map.h"
#include "media/rtp_session.h"
#include "sipua/osip_ptr.h"

namespace {

// An INVITE to `destination` from `from` with the subject "call"; null when the layer cannot
// build one from them.
sipua::MessagePtr build_invite(VORN_Driver_SIP &driver, const std::string &destination,
                               const std::string &from) {
    osip_message_t *invite = nullptr;
    if (driver.sip->call_build_initial_invite(&invite, destination.c_str(), from.c_str(), nullptr,
                                              "call") != 0) {
        return nullptr;
    }
    return sipua::MessagePtr(invite);
}

}  // namespace

void VORN_Driver_SIP::execute_can_call(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string destination = sip_contact2dst(command_value(command, "to"));
    if (destination.empty()) {
        answer_error(result, "unknown_destination");
        return;
    }
    const sipua::MessagePtr invite =
        build_invite(*this, destination, sip_src2contact("fakeuser", ""));
    if (!invite) {
        answer_error(result, "cannot_send");
        return;
    }
    const std::string aor = sip_get_aor_by_request(invite.get(), true);
    answer_ok(result);
    (*result)["available"] = sip_aor_can_call(aor) ? "true" : "false";
    (*result)["aor"] = aor;
}

void VORN_Driver_SIP::execute_call_start(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string from_user = command_value(command, "from");
    const std::string destination = sip_contact2dst(command_value(command, "to"));
    const std::string from = sip_src2contact(from_user, command_value(command, "display-name"));
    if (destination.empty()) {
        answer_error(result, "unknown_destination");
        return;
    }
    sipua::MessagePtr invite = build_invite(*this, destination, from);
    if (!invite) {
        answer_error(result, "cannot_send");
        return;
    }
    const std::string aor = sip_get_aor_by_request(invite.get(), true);
    if (!sip_aor_can_call(aor)) {
        answer_error(result, "aor_is_full");
        return;
    }

    auto rtp = std::make_unique<VORN_Driver_SIP_RTP>(this);
    rtp->set_streaming_mode("sendrecv");
    const std::string offer = rtp->build_initial_sdp();
    if (offer.empty()) {
        answer_error(result, "cannot_get_sdp");
        return;
    }
    set_sdp_body(invite.get(), offer);
    // Read before the layer takes the message over.
    const std::string call_id = sip_get_msg_call_id(invite.get());
    const int cid = sip->call_send_initial_invite(invite.release());
    if (cid < 0) {
        answer_error(result, "cannot_send");
        return;
    }

    VORN_Call *call = new VORN_Call(this, call_id);
    calls[call_id] = call;
    rtp_table[call_id] = rtp.release();
    call->set_property("dir", "out");
    call->set_property("cid", int2str(cid));
    call->set_property("from", sip_get_uri(sip_src2contact(from_user, "")));
    call->set_property("from2", "");
    call->set_property("from3", "");
    call->set_property("from4", "");
    call->set_property("to", destination);
    call->set_property("aor", aor);
    call->set_status("start");
    // After "aor": the RTP object takes its packet size from the agent.
    sip_set_rtp(call_id);
    raise_call_event(call_id, "start");
    answer_ok(result);
    (*result)["call-id"] = call_id;
}
