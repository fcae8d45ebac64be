// The party accessors: the call id and the caller's identities, read from parsed messages and
// from header text. None of them fails: what cannot be parsed gives the empty string.
#include "driver/driver_sip.h"
#include "driver/sip_text.h"
#include "sipua/osip_ptr.h"

namespace {

using sipua::ContactPtr;
using sipua::FromPtr;

// A To header is an osip_from_t as well, so this renders both.
std::string render_name_addr(const osip_from_t *header) {
    char *text = nullptr;
    if (header == nullptr || osip_from_to_str(header, &text) != 0) {
        return {};
    }
    sipua::OsipString owned(text);
    return text_of(text);
}

// `text` parsed as a Contact header value; null when it does not parse or names no URI (the
// empty text and the wildcard "*" parse without one).
ContactPtr parse_contact(const std::string &text) {
    osip_contact_t *contact = nullptr;
    if (osip_contact_init(&contact) != 0) {
        return nullptr;
    }
    ContactPtr owned(contact);
    if (osip_contact_parse(contact, text.c_str()) != 0 || contact->url == nullptr) {
        owned.reset();
    }
    return owned;
}

FromPtr parse_from(const std::string &text) {
    osip_from_t *from = nullptr;
    if (osip_from_init(&from) != 0) {
        return nullptr;
    }
    FromPtr owned(from);
    if (osip_from_parse(from, text.c_str()) != 0) {
        owned.reset();
    }
    return owned;
}

// "<sip:USER@$AOR>", or "<sip:$AOR>" when `user` is empty. osip holds a parsed user
// unescaped; rendered by osip, it is escaped again and the text parses back to the same user.
std::string agent_name_addr(const std::string &user, const std::string &aor) {
    osip_from_t *made = nullptr;
    osip_uri_t *uri = nullptr;
    if (osip_from_init(&made) != 0) {
        return {};
    }
    FromPtr name_addr(made);
    if (osip_uri_init(&uri) != 0) {
        return {};
    }
    osip_from_set_url(name_addr.get(), uri);
    osip_uri_set_scheme(uri, osip_strdup("sip"));
    if (!user.empty()) {
        osip_uri_set_username(uri, osip_strdup(user.c_str()));
    }
    osip_uri_set_host(uri, osip_strdup(("$" + aor).c_str()));
    return render_name_addr(name_addr.get());
}

// The agent the request comes from, when it has a binding; else "". The lookup attributes the
// request by its source and adds no record.
std::string registered_agent(VORN_Driver_SIP &driver, osip_message_t *message) {
    if (message == nullptr) {
        return {};
    }
    const std::string aor = driver.sip_get_aor_by_request(message, false);
    const auto found = driver.aor_table.find(aor);
    return found != driver.aor_table.end() && !found->second.contacts.empty() ? aor : "";
}

}  // namespace

std::string VORN_Driver_SIP::sip_get_msg_call_id(osip_message_t *message) {
    if (message == nullptr || message->call_id == nullptr) {
        return {};
    }
    // osip splits the Call-ID at its "@": the number is the part before it.
    return text_of(message->call_id->number);
}

std::string VORN_Driver_SIP::sip_get_msg_from(osip_message_t *message) {
    return message != nullptr ? render_name_addr(message->from) : std::string();
}

std::string VORN_Driver_SIP::sip_get_msg_to(osip_message_t *message) {
    return message != nullptr ? render_name_addr(message->to) : std::string();
}

std::string VORN_Driver_SIP::sip_get_msg_from2(osip_message_t *message) {
    const std::string aor = registered_agent(*this, message);
    if (aor.empty()) {
        return sip_get_msg_from(message);
    }
    const std::string user = message->from != nullptr && message->from->url != nullptr
                                 ? text_of(message->from->url->username)
                                 : std::string();
    return agent_name_addr(user, aor);
}

std::string VORN_Driver_SIP::sip_get_msg_from3(osip_message_t *message) {
    const std::string aor = registered_agent(*this, message);
    return aor.empty() ? sip_get_msg_from(message) : agent_name_addr("", aor);
}

std::string VORN_Driver_SIP::sip_get_msg_from4(osip_message_t *message) {
    if (message == nullptr || message->from == nullptr || message->from->url == nullptr ||
        message->from->url->host == nullptr) {
        return {};
    }
    return "<sip:" + std::string(message->from->url->host) + ">";
}

std::string VORN_Driver_SIP::sip_get_username(const std::string &text) {
    ContactPtr contact = parse_contact(text);
    return contact ? text_of(contact->url->username) : std::string();
}

std::string VORN_Driver_SIP::sip_get_displayname(const std::string &text) {
    FromPtr from = parse_from(text);
    if (!from) {
        return {};
    }
    // Only the surrounding quotes go: escapes inside stay as written.
    std::string name = text_of(from->displayname);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

std::string VORN_Driver_SIP::sip_get_uri(const std::string &text) {
    ContactPtr contact = parse_contact(text);
    if (!contact || contact->url->host == nullptr) {
        return {};
    }
    const osip_uri_t *uri = contact->url;
    std::string result;
    if (uri->username != nullptr && uri->username[0] != '\0') {
        result = std::string(uri->username) + "@";
    }
    const std::string host = uri->host;
    result += host;
    // A "$" host names one of our agents, which has no port of its own.
    if (host.empty() || host.front() != '$') {
        const std::string port = text_of(uri->port);
        result += ":" + (port.empty() ? std::string("5060") : port);
    }
    return result;
}
