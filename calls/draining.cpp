// Draining before a stop: the driver refuses new calls (503, "Retry-After") and says so in its
// OPTIONS answers, which a proxy in front probes to leave the instance out of its choice.
#include <cassert>

#include "calls/common.h"
#include "driver/command_map.h"

void VORN_Driver_SIP::execute_sip_drain(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const auto enabled = command->find("enabled");
    if (enabled == command->end()) {
        answer_error(result, "missing_parameter", "enabled");
        return;
    }
    draining = enabled->second == "true";
    vorn_log("info", draining ? "Draining: new calls are refused" : "Taking new calls");
    answer_ok(result);
}
