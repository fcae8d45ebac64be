// Outgoing chat: the "message" command sends its text as a MESSAGE outside any dialog. The
// answer reaches the host later under the same message id (see requests.cpp).
#include "driver/driver_sip.h"
#include "sipua/osip_ptr.h"

namespace {

// An absent key and an empty value are both missing.
std::string value_of(const vorn_map &command, const char *key) {
    const auto found = command.find(key);
    return found != command.end() ? found->second : std::string();
}

void report_error(vorn_map *result, const char *code) {
    (*result)["_command"] = "error";
    (*result)["code"] = code;
}

}  // namespace

void VORN_Driver_SIP::execute_sip_message(vorn_map *command, vorn_map *result) {
    for (const char *key : {"from", "to", "text"}) {
        if (value_of(*command, key).empty()) {
            report_error(result, "missing_parameter");
            (*result)["parameter"] = key;
            return;
        }
    }
    const std::string destination = sip_contact2dst(value_of(*command, "to"));
    if (destination.empty()) {
        report_error(result, "unknown_destination");
        return;
    }
    const std::string from =
        sip_src2contact(value_of(*command, "from"), value_of(*command, "display-name"));

    // Nothing has left the driver when the layer cannot build or take the request.
    osip_message_t *built = nullptr;
    if (!sip || sip->message_build_request(&built, "MESSAGE", destination.c_str(), from.c_str(),
                                           nullptr) != 0) {
        report_error(result, "cannot_send");
        return;
    }
    sipua::MessagePtr request(built);
    const std::string text = value_of(*command, "text");
    osip_message_set_body(request.get(), text.data(), text.size());
    osip_message_set_content_type(request.get(), "text/plain");
    const std::string message_id = sip_get_msg_call_id(request.get());
    // The layer owns the request from here on, also when sending fails.
    if (sip->message_send_request(request.release()) != 0) {
        report_error(result, "cannot_send");
        return;
    }
    (*result)["message-id"] = message_id;
    (*result)["_command"] = "ok";
}
