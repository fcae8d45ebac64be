// Attribution of a request to an agent by its addresses and users, through the index of the
// agents by address (attribution_index.h).
#include <algorithm>

#include "driver/driver_sip.h"
#include "driver/sip_text.h"
#include "registrar/attribution_index.h"

namespace {

// The party a request stands for: an address and a user (empty when the URI has none).
// Trusted agents are matched by `source`, the sender's real address, since the Via host is
// whatever the sender wrote; the other steps match the Via host, which keeps a phone behind
// NAT recognised through its bindings.
struct Party {
    std::string address;
    std::string source;
    std::string user;
};

// The agent has a binding from `address`; under the key `key` unless that is empty.
bool bound_from(const sip_aor_entry_t &agent, const std::string &address, const std::string &key) {
    if (!key.empty()) {
        const auto binding = agent.contacts.find(key);
        return binding != agent.contacts.end() && binding->second.ip == address;
    }
    return std::any_of(agent.contacts.begin(), agent.contacts.end(),
                       [&](const auto &binding) { return binding.second.ip == address; });
}

osip_via_t *top_via(osip_message_t *request) {
    osip_via_t *via = nullptr;
    return osip_message_get_via(request, 0, &via) >= 0 ? via : nullptr;
}

}  // namespace

std::string VORN_Driver_SIP::sip_get_source_address(osip_message_t *request) {
    osip_via_t *via = top_via(request);
    if (via == nullptr) {
        return "";
    }
    osip_generic_param_t *received = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("received"), &received);
    if (received != nullptr && received->gvalue != nullptr) {
        return received->gvalue;
    }
    return text_of(via->host);
}

std::string VORN_Driver_SIP::sip_get_aor_by_request(osip_message_t *request, bool by_destination,
                                                    bool skip_name_match) {
    if (request == nullptr) {
        return "";
    }
    Party party;
    if (by_destination) {
        party.address = request->req_uri != nullptr ? text_of(request->req_uri->host) : "";
        party.source = party.address;
        if (request->to != nullptr && request->to->url != nullptr) {
            party.user = text_of(request->to->url->username);
        }
    } else {
        osip_via_t *via = top_via(request);
        party.address = via != nullptr ? text_of(via->host) : "";
        party.source = sip_get_source_address(request);
        if (request->from != nullptr && request->from->url != nullptr) {
            party.user = text_of(request->from->url->username);
        }
    }
    // Without an index nothing was indexed yet: no agent is trusted and none has a binding.
    static const AttributionIndex nothing_indexed;
    const AttributionIndex &index = attribution_index ? *attribution_index : nothing_indexed;
    if (const auto *names = index.trusted(party.source)) {
        for (const std::string &name : *names) {
            const auto agent = aor_table.find(name);
            if (agent != aor_table.end() && agent->second.auth_mode == "trusted" &&
                agent->second.ip == party.source) {
                return name;
            }
        }
    }
    // A phone may register a contact user of its own ("1001-0x55d4...") and still send as
    // the agent's name: either user stands for the agent, from an address it registered from.
    if (const auto *names =
            party.user.empty() ? nullptr : index.user_linked(party.address, party.user)) {
        for (const auto &[name, bindings] : *names) {
            const auto agent = aor_table.find(name);
            if (agent != aor_table.end() && agent->second.link_mode == "user" &&
                bound_from(agent->second, party.address, name == party.user ? "" : party.user)) {
                return name;
            }
        }
    }
    if (const auto *names = index.friend_linked(party.address)) {
        for (const auto &[name, bindings] : *names) {
            const auto agent = aor_table.find(name);
            if (agent != aor_table.end() && agent->second.link_mode == "friend" &&
                bound_from(agent->second, party.address, "")) {
                return name;
            }
        }
    }
    if (!skip_name_match && !party.user.empty() && aor_table.count(party.user) > 0) {
        return party.user;
    }
    return "";
}

std::string VORN_Driver_SIP::sip_get_aor_by_request(osip_message_t *request, bool by_destination) {
    return sip_get_aor_by_request(request, by_destination, true);
}
