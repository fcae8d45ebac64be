/*
 * Builds the JSON array as text in one pass over the driver's call table.
 */
#include "platform/vorn_host/call_list.h"

#include "host/vorn_call.h"
#include "host/vorn_driver.h"
#include "platform/vorn_host/json.h"

namespace vorn {

std::string calls_json(VORN_Driver &driver) {
    std::string json = "[";
    for (const auto &[call_id, call] : driver.calls) {
        if (call == nullptr) {
            continue;
        }
        // The size is 1 while only the bracket is written, so null entries skipped at the front
        // leave no stray comma.
        if (json.size() > 1) {
            json += ',';
        }
        json += "{\"call-id\":" + json_string(call_id) +
                ",\"status\":" + json_string(call->get_status()) +
                ",\"dir\":" + json_string(call->get_property("dir")) +
                ",\"properties\":" + json_object(call->get_properties()) + "}";
    }
    return json + "]";
}

}  // namespace vorn
