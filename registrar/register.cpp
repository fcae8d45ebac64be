// REGISTER: the contacts of the request become bindings of the agent its To header names.
#include <algorithm>
#include <cstdint>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "driver/sip_text.h"
#include "sipua/osip_ptr.h"

namespace {

const int default_sip_port = 5060;
const int unset_expires = -1;

// The contact's "expires" parameter, else the request's Expires header, else 0; a value
// that reads as -1 counts as absent.
int contact_expires(osip_message_t *request, osip_contact_t *contact) {
    osip_generic_param_t *parameter = nullptr;
    osip_contact_param_get_byname(contact, const_cast<char *>("expires"), &parameter);
    if (parameter != nullptr) {
        const int value = read_number(text_of(parameter->gvalue));
        if (value != unset_expires) {
            return value;
        }
    }
    osip_header_t *header = nullptr;
    osip_message_get_expires(request, 0, &header);
    if (header != nullptr) {
        const int value = read_number(text_of(header->hvalue));
        if (value != unset_expires) {
            return value;
        }
    }
    return 0;
}

int clone_contact(void *source, void **copy) {
    return osip_contact_clone(static_cast<const osip_contact_t *>(source),
                              reinterpret_cast<osip_contact_t **>(copy));
}

// now + seconds, held within the range of the stored 32-bit times.
int32_t expiry_time(time_t now, int seconds) {
    const int64_t sum = static_cast<int64_t>(now) + seconds;
    return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

void VORN_Driver_SIP::sip_on_register(sipua::Event *event) {
    osip_message_t *request = event->request;
    osip_uri_t *to_uri = request->to != nullptr ? request->to->url : nullptr;
    const std::string name = to_uri != nullptr ? text_of(to_uri->username) : "";
    if (name.empty() || !sip_aor_exists(name)) {
        vorn_log("warn", "Unknown address-of-record '%s'", name.c_str());
        sip->message_send_answer(event->tid, 404, nullptr);
        return;
    }
    if (sip_get_aor_by_request(request, false, false) != name) {
        sip->message_send_answer(event->tid, 403, nullptr);
        return;
    }

    std::string call_id;
    char *call_id_text = nullptr;
    if (request->call_id != nullptr && osip_call_id_to_str(request->call_id, &call_id_text) == 0) {
        call_id = sipua::OsipString(call_id_text).get();
    }
    const uint32_t cseq = static_cast<uint32_t>(
        read_number(request->cseq != nullptr ? text_of(request->cseq->number) : ""));

    sip_aor_entry_t &agent = aor_table[name];
    bool change = false;
    std::string last_key;
    osip_contact_t *contact = nullptr;
    for (int pos = 0; osip_message_get_contact(request, pos, &contact) >= 0; ++pos) {
        osip_uri_t *uri = contact->url;
        if (uri == nullptr) {
            vorn_log("info", "Using information from 'to' field to register");
            uri = to_uri;
        }
        // A contact without a user part is bound under the agent's own name; so is one whose
        // user is empty once unescaped (sip:%00@host): the dump's restore stops at the first
        // empty name, so a binding under one would hide every binding after it.
        const std::string key = text_of(uri->username).empty() ? name : text_of(uri->username);
        const int port = uri->port != nullptr ? read_number(uri->port) : default_sip_port;
        const int expires = contact_expires(request, contact);
        last_key = key;

        const auto existing = agent.contacts.find(key);
        if (existing == agent.contacts.end()) {
            vorn_log("info", "Registered binding '%s' in aor '%s' [exp: %d]", key.c_str(),
                     name.c_str(), expires);
            change = true;
        } else {
            const sip_contact_entry_t &binding = existing->second;
            if (binding.callid != call_id || cseq > binding.cseq) {
                change = true;
            }
            vorn_log("info", "Updated binding '%s' in aor '%s' [exp: %d]", key.c_str(),
                     name.c_str(), expires);
        }
        if (change) {
            sip_contact_entry_t binding;
            binding.registration = static_cast<int32_t>(now());
            binding.expire = expiry_time(now(), expires);
            binding.callid = call_id;
            binding.cseq = cseq;
            binding.username = key;
            binding.ip = text_of(uri->host);
            binding.port = port;
            sip_store_binding(agent, binding);
        }
    }

    osip_message_t *answer = nullptr;
    if (sip->message_build_answer(event->tid, 200, &answer) == 0) {
        osip_list_clone(&request->contacts, &answer->contacts, clone_contact);
        sip->message_send_answer(event->tid, 200, answer);
    }

    vorn_map registered;
    registered["event"] = "register";
    registered["contact-name"] = last_key;
    registered["aor"] = name;
    raise_event(&registered);
    sip_dump_registry();
}
