// The agents a request's party could be attributed to, by address, so that attribution looks
// at those few instead of walking every agent and binding. Candidates come in table order; the
// attribution checks each against the table, so an entry the table no longer backs is skipped.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "driver/aor_entry.h"

class AttributionIndex {
  public:
    // Rebuilt from the whole table (a reload, or the table changed by hand).
    void rebuild(const std::map<std::string, sip_aor_entry_t> &table);
    // The binding of `agent` was stored, or is about to be removed.
    void add(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding);
    void remove(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding);

    // Trusted agents whose "ip" is `address`.
    const std::set<std::string> *trusted(const std::string &address) const;
    // User-linked agents with a binding from `address` whose key, or the agent's own name, is
    // `user`.
    const std::map<std::string, int> *user_linked(const std::string &address,
                                                  const std::string &user) const;
    // Friend-linked agents with a binding from `address`.
    const std::map<std::string, int> *friend_linked(const std::string &address) const;

  private:
    // Agent name to the number of its bindings that give the entry.
    using Agents = std::map<std::string, int>;
    void change(const sip_aor_entry_t &agent, const sip_contact_entry_t &binding, int delta);

    std::map<std::string, std::set<std::string>> trusted_by_address;
    std::map<std::pair<std::string, std::string>, Agents> by_address_and_user;
    std::map<std::string, Agents> friends_by_address;
};
