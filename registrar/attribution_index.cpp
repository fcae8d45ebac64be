// The attribution's index, kept in step with the bindings.
#include "registrar/attribution_index.h"

namespace {

// Gives null rather than an empty container for an unknown key. The pointer leads into the map
// itself, so it holds only until that entry is dropped or the index is rebuilt.
template <typename Map, typename Key>
const typename Map::mapped_type *find_in(const Map &map, const Key &key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// One binding more or fewer behind the entry `key` for the agent `name`; entries without any
// are dropped.
template <typename Map, typename Key>
void count_in(Map &map, const Key &key, const std::string &name, int delta) {
    auto &agents = map[key];
    // An agent with two bindings behind one key stands at 2, and removing one leaves it listed at
    // 1. Removing something never added creates the entry, takes it to -1 and drops it again, so
    // no trace remains.
    if ((agents[name] += delta) <= 0) {
        agents.erase(name);
    }
    if (agents.empty()) {
        map.erase(key);
    }
}

}  // namespace

// The only place where trusted addresses are filled in. It must also run after an agent's link
// mode changes, because change() picks the map by the current mode and a later removal would
// otherwise miss the entry made under the old one.
void AttributionIndex::rebuild(const std::map<std::string, sip_aor_entry_t> &table) {
    trusted_by_address.clear();
    by_address_and_user.clear();
    friends_by_address.clear();
    for (const auto &[name, agent] : table) {
        if (agent.auth_mode == "trusted") {
            trusted_by_address[agent.ip].insert(name);
        }
        for (const auto &[key, binding] : agent.contacts) {
            add(agent, binding);
        }
    }
}

void AttributionIndex::add(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding) {
    change(agent, binding, 1);
}

void AttributionIndex::remove(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding) {
    change(agent, binding, -1);
}

void AttributionIndex::change(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding,
                              int delta) {
    const std::string &name = agent.username;
    if (agent.link_mode == "user") {
        count_in(by_address_and_user, std::make_pair(binding.ip, binding.username), name, delta);
        // An agent "1001" bound as "1001-x" is listed under both users. When the binding's user is
        // the agent's own name the two keys coincide, and counting twice would misstate the number
        // of bindings.
        if (binding.username != name) {
            count_in(by_address_and_user, std::make_pair(binding.ip, name), name, delta);
        }
    } else if (agent.link_mode == "friend") {
        count_in(friends_by_address, binding.ip, name, delta);
    }
}

const std::set<std::string> *AttributionIndex::trusted(const std::string &address) const {
    return find_in(trusted_by_address, address);
}

const std::map<std::string, int> *AttributionIndex::user_linked(const std::string &address,
                                                                const std::string &user) const {
    return find_in(by_address_and_user, std::make_pair(address, user));
}

const std::map<std::string, int> *AttributionIndex::friend_linked(
    const std::string &address) const {
    return find_in(friends_by_address, address);
}
