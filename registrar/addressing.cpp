// Destinations, the driver's own address and name-addr, name resolution and routes.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "driver/driver_sip.h"
#include "driver/sip_text.h"
#include "sipua/osip_ptr.h"

namespace {

const int local_address_size = 256;
const int max_examined_routes = 64;

// The parser hands user parts back unescaped: they are escaped again, so that a destination
// such as "100%0d%0aX: y@host" cannot put a line break or a header into the request line.
std::string target_uri(const std::string &user, const std::string &ip, int port) {
    // User "1001" and port 5060 give "sip:1001@HOST:5060"; with an empty user the "@" goes too,
    // leaving "sip:HOST:5060". The escaped copy is a separate allocation, released by the
    // temporary OsipString once its text has been appended.
    std::string uri = "sip:";
    if (!user.empty()) {
        uri += sipua::OsipString(__osip_uri_escape_userinfo(user.c_str())).get();
        uri += "@";
    }
    return uri + ip + ":" + int2str(port);
}

// The binding an agent is reached at: the most recently registered one, so that a phone that
// restarted under a new contact user is reached at once, not once its old binding expires.
// Of equal times (seconds), the one written last. Null when the agent has no binding.
const sip_contact_entry_t *newest_binding(const sip_aor_entry_t &agent) {
    const sip_contact_entry_t *newest = nullptr;
    for (const auto &[key, binding] : agent.contacts) {
        // Two bindings registered in the same second, with `written` 7 and 9, yield the one with
        // 9; sip_store_binding hands out these rising numbers. The result points into
        // agent.contacts, so it must not be used after that binding is erased.
        if (newest == nullptr || binding.registration > newest->registration ||
            (binding.registration == newest->registration && binding.written > newest->written)) {
            newest = &binding;
        }
    }
    return newest;
}

}  // namespace

// Resolves a destination in steps: a "$name" host becomes that agent's bound address, the driver's
// own address means a look-up by user, and any other address must belong to a friend-linked agent.
// A port written in the destination is not read: it comes from the binding or the agent's
// settings. An empty string means that no target was found.
std::string VORN_Driver_SIP::sip_contact2dst(const std::string &destination) {
    const std::string text = destination.rfind("sip:", 0) == 0 ? destination : "sip:" + destination;
    osip_contact_t *parsed = nullptr;
    if (osip_contact_init(&parsed) != 0) {
        return "";
    }
    const sipua::ContactPtr contact(parsed);
    if (osip_contact_parse(contact.get(), text.c_str()) != 0 || contact->url == nullptr ||
        contact->url->host == nullptr) {
        return "";
    }
    std::string host = contact->url->host;
    const std::string user = contact->url->username != nullptr ? contact->url->username : "";

    // Only the host is replaced here. The address still has to pass the local or the friend branch
    // below, which is where the port comes from.
    if (!host.empty() && host[0] == '$') {
        const auto named = aor_table.find(host.substr(1));
        const sip_contact_entry_t *binding =
            named == aor_table.end() ? nullptr : newest_binding(named->second);
        if (binding == nullptr) {
            return "";
        }
        host = binding->ip;
    }

    if (sip_host_is_local(host)) {
        const auto found = user.empty() ? aor_table.end() : aor_table.find(user);
        if (found == aor_table.end()) {
            return "";
        }
        const sip_aor_entry_t &agent = found->second;
        // A stored binding wins over the configured address; only a trusted agent can be reached
        // without one, at its "ip" and "port" settings.
        if (const sip_contact_entry_t *binding = newest_binding(agent)) {
            return target_uri(binding->username, binding->ip, binding->port);
        }
        if (agent.auth_mode == "trusted") {
            return target_uri(agent.username, agent.ip, agent.port);
        }
        return "";
    }

    // The first friend in name order wins when several share the address. The user stays the one
    // from the destination, unlike in the local branch, since the friend is expected to route it
    // further.
    for (const auto &[name, agent] : aor_table) {
        if (agent.link_mode != "friend") {
            continue;
        }
        if (agent.ip == host) {
            return target_uri(user, agent.ip, agent.port);
        }
        const sip_contact_entry_t *binding = newest_binding(agent);
        if (binding != nullptr && binding->ip == host) {
            return target_uri(user, binding->ip, binding->port);
        }
    }
    return "";
}

std::string VORN_Driver_SIP::sip_src2contact(const std::string &user, const std::string &display) {
    osip_from_t *made = nullptr;
    osip_uri_t *uri = nullptr;
    if (osip_from_init(&made) != 0) {
        return "";
    }
    const sipua::FromPtr from(made);
    if (osip_uri_init(&uri) != 0) {
        return "";
    }
    // The setters keep the pointers they are given and osip frees them later, hence the
    // osip_strdup copies. Once osip_from_set_url has run, `from` owns the URI as well, so nothing
    // here frees it separately.
    osip_uri_set_scheme(uri, osip_strdup("sip"));
    osip_uri_set_username(uri, osip_strdup(user.c_str()));
    osip_uri_set_host(uri, osip_strdup(sip_get_my_ip().c_str()));
    osip_from_set_url(from.get(), uri);
    if (!display.empty()) {
        osip_from_set_displayname(from.get(), osip_strdup(quoted_string(display).c_str()));
    }
    char *text = nullptr;
    if (osip_from_to_str(from.get(), &text) != 0) {
        return "";
    }
    return sipua::OsipString(text).get();
}

std::string VORN_Driver_SIP::sip_get_my_ip() {
    const std::string configured = config->get_value("sip.ip");
    if (!configured.empty() && configured != "auto") {
        return configured;
    }
    // Starts out as an empty string, so that the return below reads a terminated text even if the
    // guess writes nothing.
    char address[local_address_size] = "";
    sip->guess_localip(AF_INET, address, sizeof address);
    return address;
}

bool VORN_Driver_SIP::sip_host_is_local(const std::string &host) {
    // Compares text only: a host name that would resolve to this machine does not count as local.
    return host == sip_get_my_ip() || host == "127.0.0.1";
}

bool VORN_Driver_SIP::dns_exists(const std::string &host) {
    if (host.empty()) {
        return false;
    }
    // Restricts the answer to IPv4 over UDP, so a host with only IPv6 addresses counts as missing.
    // The call blocks until the resolver answers.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), "sip", &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    freeaddrinfo(found);
    return true;
}

void VORN_Driver_SIP::fix_route(osip_message_t *request) {
    int pos = 0;
    bool removed = false;
    // Counts kept and removed routes alike, which bounds the number of blocking look-ups for one
    // request; routes past the limit stay as they are.
    for (int examined = 0; examined < max_examined_routes; ++examined) {
        osip_route_t *route = nullptr;
        if (osip_message_get_route(request, pos, &route) < 0 || route == nullptr) {
            break;
        }
        // A route without a URL or host is passed on as an empty name, which dns_exists rejects,
        // so it is removed too.
        const char *host = route->url != nullptr ? route->url->host : nullptr;
        if (dns_exists(host != nullptr ? host : "")) {
            ++pos;
            continue;
        }
        // Removal shifts the later routes down, so `pos` stays put: of A, B and C with B
        // unresolvable, B goes at position 1 and C is examined there next. The list only unlinks
        // the element, which is why the route is freed by hand.
        osip_list_remove(&request->routes, pos);
        osip_route_free(route);
        removed = true;
    }
    if (removed) {
        // The message's text is cached once printed; it must be printed anew.
        osip_message_force_update(request);
    }
}
