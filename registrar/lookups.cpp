// Questions about the agents and their bindings, and the two registry commands.
#include <cassert>

#include "driver/command_map.h"
#include "driver/driver_sip.h"

bool VORN_Driver_SIP::sip_aor_exists(const std::string &name) {
    return aor_table.count(name) > 0;
}

bool VORN_Driver_SIP::sip_contact_exists(const std::string &name, const std::string &key) {
    // A lookup with find leaves aor_table as it is; operator[] would add an empty agent for each
    // unknown name asked about.
    const auto agent = aor_table.find(name);
    return agent != aor_table.end() && agent->second.contacts.count(key) > 0;
}

// Unknown agents cannot call, and a max_calls of 0 or less means no limit. Otherwise the current
// calls are counted by their "aor" property: with max_calls 2, one call of this agent gives 1 < 2
// and allows another, two give 2 < 2 and refuse it.
bool VORN_Driver_SIP::sip_aor_can_call(const std::string &name) {
    const auto found = aor_table.find(name);
    if (found == aor_table.end()) {
        return false;
    }
    const sip_aor_entry_t &agent = found->second;
    // Only the "register" mode needs a binding to be callable. A binding counts here until
    // sip_purge_registry erases it, since its expire time is not looked at.
    if (agent.auth_mode == "register" && agent.contacts.empty()) {
        return false;
    }
    if (agent.max_calls <= 0) {
        return true;
    }
    int count = 0;
    for (const auto &[id, call] : calls) {
        // An entry of calls may hold a null pointer; it counts for no agent.
        if (call != nullptr && call->get_property("aor") == name) {
            ++count;
        }
    }
    return count < agent.max_calls;
}

// Without "aor" the answer lists the agent names as aor-0, aor-1 and so on, in the order of the
// map; with one it lists that agent's binding keys the same way, and whether there are any.
void VORN_Driver_SIP::execute_sip_show_registry(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string name = command_value(command, "aor");
    if (name.empty()) {
        int n = 0;
        for (const auto &[key, agent] : aor_table) {
            (*result)["aor-" + int2str(n++)] = key;
        }
        answer_ok(result);
        return;
    }
    const auto found = aor_table.find(name);
    if (found == aor_table.end()) {
        answer_error(result, "unknown_aor");
        return;
    }
    const auto &contacts = found->second.contacts;
    int n = 0;
    for (const auto &[key, binding] : contacts) {
        (*result)["contact-" + int2str(n++)] = key;
    }
    (*result)["registered"] = contacts.empty() ? "false" : "true";
    answer_ok(result);
}

void VORN_Driver_SIP::execute_sip_get_contact(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    const std::string to = command_value(command, "to");
    if (to.empty()) {
        answer_error(result, "missing_parameter", "to");
        return;
    }
    // An empty result is the sign that no destination was found, so it becomes an error rather
    // than an empty contact.
    const std::string contact = sip_contact2dst(to);
    if (contact.empty()) {
        answer_error(result, "cannot_resolve");
        return;
    }
    answer_ok(result);
    (*result)["contact"] = contact;
}
