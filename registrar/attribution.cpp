// Attribution of a request to an agent by its addresses and users.
#include "driver/driver_sip.h"
#include "driver/sip_text.h"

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
    for (const auto &[name, agent] : aor_table) {
        if (agent.auth_mode == "trusted" && agent.ip == party.source) {
            return name;
        }
    }
    // A phone may register a contact user of its own ("1001-0x55d4...") and still send as
    // the agent's name: either user stands for the agent, from an address it registered from.
    if (!party.user.empty()) {
        for (const auto &[name, agent] : aor_table) {
            if (agent.link_mode != "user") {
                continue;
            }
            for (const auto &[key, binding] : agent.contacts) {
                if ((binding.username == party.user || name == party.user) &&
                    binding.ip == party.address) {
                    return name;
                }
            }
        }
    }
    for (const auto &[name, agent] : aor_table) {
        if (agent.link_mode != "friend") {
            continue;
        }
        for (const auto &[key, binding] : agent.contacts) {
            if (binding.ip == party.address) {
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
