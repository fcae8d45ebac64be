// Outgoing chat: the "message" command sends its text as a MESSAGE outside any dialog. The
// answer reaches the host later under the same message id (see requests.cpp).
#include <cassert>

#include "driver/command_map.h"
#include "driver/driver_sip.h"
#include "sipua/osip_ptr.h"

void VORN_Driver_SIP::execute_sip_message(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    // An absent key and an empty value are both missing.
    for (const char *key : {"from", "to", "text"}) {
        if (command_value(command, key).empty()) {
            answer_error(result, "missing_parameter", key);
            return;
        }
    }
    const std::string destination = sip_contact2dst(command_value(command, "to"));
    if (destination.empty()) {
        answer_error(result, "unknown_destination");
        return;
    }
    const std::string from =
        sip_src2contact(command_value(command, "from"), command_value(command, "display-name"));

    // Nothing has left the driver when the layer cannot build or take the request.
    osip_message_t *built = nullptr;
    if (sip->message_build_request(&built, "MESSAGE", destination.c_str(), from.c_str(), nullptr) !=
        0) {
        answer_error(result, "cannot_send");
        return;
    }
    sipua::MessagePtr request(built);
    const std::string text = command_value(command, "text");
    osip_message_set_body(request.get(), text.data(), text.size());
    osip_message_set_content_type(request.get(), "text/plain");
    const std::string message_id = sip_get_msg_call_id(request.get());
    // The layer owns the request from here on, also when sending fails.
    if (sip->message_send_request(request.release()) != 0) {
        answer_error(result, "cannot_send");
        return;
    }
    (*result)["message-id"] = message_id;
    answer_ok(result);
}
