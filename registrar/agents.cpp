// The configured agents: reload_agents brings aor_table in line with the configuration.
#include <malloc.h>

#include <set>

#include "driver/driver_sip.h"
#include "driver/numbers.h"

namespace {

const char *const default_dtmf_mode = "rfc2833";
const int default_dtmf_duration = 300;
const int default_packet_size = 20;

}  // namespace

void VORN_Driver_SIP::reload_agents() {
    // The restore below overwrites bindings with what the file holds: it must hold the latest.
    sip_flush_registry();
    for (auto &[name, agent] : aor_table) {
        agent.stale = true;
    }
    std::set<std::string> seen;
    for (int i = 0;; ++i) {
        const std::string enabled = config->get_valuef("agents.item[%d].enabled", i);
        if (enabled.empty()) {
            break;
        }
        if (enabled != "true") {
            continue;
        }
        const std::string name = config->get_valuef("agents.item[%d].username", i);
        if (!seen.insert(name).second) {
            vorn_log("warn", "Duplicated username for '%s'", name.c_str());
        }

        auto found = aor_table.find(name);
        if (found == aor_table.end()) {
            vorn_log("info", "Allocated address-of-record for '%s'", name.c_str());
            found = aor_table.emplace(name, sip_aor_entry_t{}).first;
        }
        sip_aor_entry_t &agent = found->second;
        agent.username = name;
        agent.authuser = config->get_valuef("agents.item[%d].authuser", i);
        agent.password = config->get_valuef("agents.item[%d].password", i);
        agent.auth_mode = config->get_valuef("agents.item[%d].auth-mode", i);
        agent.link_mode = config->get_valuef("agents.item[%d].link-mode", i);
        agent.ip = config->get_valuef("agents.item[%d].ip", i);
        agent.max_calls = read_number(config->get_valuef("agents.item[%d].max-calls", i));
        agent.dtmf_mode = config->get_valuef("agents.item[%d].dtmf-mode", i);
        agent.dtmf_duration = read_number(config->get_valuef("agents.item[%d].dtmf-duration", i));
        agent.packet_size = read_number(config->get_valuef("agents.item[%d].packet-size", i));
        agent.port = read_number(config->get_valuef("agents.item[%d].port", i));
        if (agent.packet_size == 0) {
            agent.packet_size = default_packet_size;
        }
        if (agent.dtmf_mode.empty()) {
            agent.dtmf_mode = default_dtmf_mode;
        }
        if (agent.dtmf_duration == 0) {
            agent.dtmf_duration = default_dtmf_duration;
        }
        agent.stale = false;
    }

    for (auto it = aor_table.begin(); it != aor_table.end();) {
        if (!it->second.stale) {
            ++it;
            continue;
        }
        const std::string name = it->first;
        it = aor_table.erase(it);
        vorn_log("info", "Removed address-of-record for '%s'", name.c_str());
    }
    sip_index_registry();
    sip_restore_registry();
    // The restore's parse of the dump is freed by now: at a large registry that is many times
    // the bindings' own size, which the process would otherwise keep.
    malloc_trim(0);
}
