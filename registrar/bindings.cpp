// The bindings' store, with what follows them: the attribution's index, the expiry order and
// the dump's marks; and the expiry purge.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "driver/driver_sip.h"
#include "registrar/attribution_index.h"
#include "registrar/dump_writer.h"

namespace {

// Creates the index on first use, empty; bindings already in the table enter it only through
// sip_index_registry.
AttributionIndex &index_of(VORN_Driver_SIP &driver) {
    if (!driver.attribution_index) {
        driver.attribution_index.reset(new AttributionIndex);
    }
    return *driver.attribution_index;
}

// Without a writer nothing was written yet, and the first write takes every agent anyway.
void mark_changed(VORN_Driver_SIP &driver, const std::string &name) {
    if (driver.dump_writer) {
        driver.dump_writer->changed(name);
    }
}

}  // namespace

// Defined where AttributionIndex is a complete type, as the delete needs its destructor.
void AttributionIndexFree::operator()(AttributionIndex *index) const {
    delete index;
}

// Keeps the table, the index, the deadlines and the dump's marks in step; a binding written
// straight into agent.contacts would need sip_index_registry afterwards. The binding's username is
// its key, so storing the same user again replaces the earlier binding.
void VORN_Driver_SIP::sip_store_binding(sip_aor_entry_t &agent,
                                        const sip_contact_entry_t &binding) {
    AttributionIndex &index = index_of(*this);
    const auto [entry, created] = agent.contacts.try_emplace(binding.username);
    sip_contact_entry_t &stored = entry->second;
    if (!created) {
        // Must precede the assignment below: the old address and expiry are needed to find the
        // entries being withdrawn.
        index.remove(agent, stored);
        registry_deadlines.erase({stored.expire, agent.username, entry->first});
    }
    stored = binding;
    // Overrides whatever number the caller's binding carried, so that newest_binding can order
    // registrations made within one second.
    stored.written = ++bindings_written;
    index.add(agent, stored);
    registry_deadlines.emplace(stored.expire, agent.username, entry->first);
    mark_changed(*this, agent.username);
}

void VORN_Driver_SIP::sip_index_registry() {
    index_of(*this).rebuild(aor_table);
    registry_deadlines.clear();
    for (const auto &[name, agent] : aor_table) {
        for (const auto &[key, binding] : agent.contacts) {
            registry_deadlines.emplace(binding.expire, name, key);
        }
    }
    if (dump_writer) {
        dump_writer->changed_all();
    }
}

void VORN_Driver_SIP::sip_purge_registry() {
    const time_t current = now();
    std::vector<std::pair<std::string, std::string>> due;
    // Deadlines are sorted by expiry, so the loop stops at the first one not yet past. At time
    // 1000, a binding expiring at 990 is taken and one expiring at 1000 stays.
    while (!registry_deadlines.empty() && std::get<0>(*registry_deadlines.begin()) < current) {
        // Extracting the node makes its otherwise constant strings movable, and withdraws the
        // deadline at the same time.
        auto node = registry_deadlines.extract(registry_deadlines.begin());
        auto &[expire, name, key] = node.value();
        due.emplace_back(std::move(name), std::move(key));
    }
    if (due.empty()) {
        return;
    }
    // Removed in table order, then key order, as a walk over the table would find them.
    std::sort(due.begin(), due.end());
    AttributionIndex &index = index_of(*this);
    bool removed = false;
    for (const auto &[name, key] : due) {
        const auto agent = aor_table.find(name);
        if (agent == aor_table.end()) {
            continue;
        }
        const auto binding = agent->second.contacts.find(key);
        // The table has the last word: a binding that is gone, or whose expiry there is not past,
        // is left alone.
        if (binding == agent->second.contacts.end() || binding->second.expire >= current) {
            continue;
        }
        // Comes before the erase, which destroys the binding that the index reads its keys from.
        index.remove(agent->second, binding->second);
        agent->second.contacts.erase(binding);
        mark_changed(*this, name);
        vorn_log("info", "Unregistered binding '%s' in aor '%s'", key.c_str(), name.c_str());
        removed = true;
    }
    // One dump covers the whole batch, and none is made when nothing was removed.
    if (removed) {
        sip_dump_registry();
    }
}
