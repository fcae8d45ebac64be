// The host-facing operations that are not call control.
#include <cassert>

#include "driver/driver_sip.h"

std::string VORN_Driver_SIP::get_driver_name() {
    return "sip";
}

namespace {

typedef void (VORN_Driver_SIP::*Command)(vorn_map *command, vorn_map *result);

// Names match exactly, letter case included; a name without a row here makes execute return false.
const struct {
    const char *name;
    Command handler;
} commands[] = {
    {"show_registry", &VORN_Driver_SIP::execute_sip_show_registry},
    {"get_contact", &VORN_Driver_SIP::execute_sip_get_contact},
    {"message", &VORN_Driver_SIP::execute_sip_message},
    {"drain", &VORN_Driver_SIP::execute_sip_drain},
};

}  // namespace

bool VORN_Driver_SIP::execute(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    // An empty command counts as handled and leaves the result untouched.
    if (command->empty()) {
        return true;
    }
    const auto name = command->find("_command");
    if (name == command->end()) {
        return false;
    }
    for (const auto &entry : commands) {
        if (name->second == entry.name) {
            (this->*entry.handler)(command, result);
            // True says only that a handler ran: handlers return nothing, so a failure can show
            // only in the result.
            return true;
        }
    }
    return false;
}

// For agent 1001 with ip "gw", link_mode "user" gives 1001@ and our own address, "friend" gives
// gw, and other modes give 1001@gw.
void VORN_Driver_SIP::get_channels_list(std::vector<std::string> *list) {
    list->clear();
    for (const auto &[name, agent] : aor_table) {
        std::string user = agent.username;
        std::string host = agent.ip;
        // Tested before the link_mode cases, so a "user" agent without an ip is skipped too,
        // although its host would be replaced.
        if (host.empty()) {
            continue;
        }
        if (agent.link_mode == "user") {
            host = sip_get_my_ip();
        } else if (agent.link_mode == "friend") {
            user.clear();
        }
        list->push_back(user.empty() ? host : user + "@" + host);
    }
}
