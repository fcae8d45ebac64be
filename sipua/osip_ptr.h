// Owning pointers for osip objects, each freed with the library's own function.
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <memory>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

namespace sipua {

// Ties each osip object to the osip function that releases it, so that early returns and failed
// steps free it. The deleters hold no state, and unique_ptr skips them for null. Code that hands
// an object to osip or to a caller must call release(), or it is freed twice.
struct MessageFree {
    void operator()(osip_message_t *message) const { osip_message_free(message); }
};
struct DialogFree {
    void operator()(osip_dialog_t *dialog) const { osip_dialog_free(dialog); }
};
struct OsipEventFree {
    void operator()(osip_event_t *event) const { osip_event_free(event); }
};
struct SdpFree {
    void operator()(sdp_message_t *sdp) const { sdp_message_free(sdp); }
};
struct ContactFree {
    void operator()(osip_contact_t *contact) const { osip_contact_free(contact); }
};
struct FromFree {
    void operator()(osip_from_t *from) const { osip_from_free(from); }
};
struct UriFree {
    void operator()(osip_uri_t *uri) const { osip_uri_free(uri); }
};
struct WwwAuthenticateFree {
    void operator()(osip_www_authenticate_t *header) const { osip_www_authenticate_free(header); }
};
struct OsipStringFree {
    // osip's strings come from its own allocator, which a program can replace, so plain free or
    // delete might not match it.
    void operator()(char *text) const { osip_free(text); }
};

using MessagePtr = std::unique_ptr<osip_message_t, MessageFree>;
using DialogPtr = std::unique_ptr<osip_dialog_t, DialogFree>;
using OsipEventPtr = std::unique_ptr<osip_event_t, OsipEventFree>;
using SdpPtr = std::unique_ptr<sdp_message_t, SdpFree>;
using ContactPtr = std::unique_ptr<osip_contact_t, ContactFree>;
using FromPtr = std::unique_ptr<osip_from_t, FromFree>;  // also a To header
using UriPtr = std::unique_ptr<osip_uri_t, UriFree>;
using WwwAuthenticatePtr = std::unique_ptr<osip_www_authenticate_t, WwwAuthenticateFree>;
using OsipString = std::unique_ptr<char, OsipStringFree>;

// A deep copy, or null when `message` is null or cannot be copied.
inline MessagePtr clone_message(const osip_message_t *message) {
    osip_message_t *copy = nullptr;
    // The null test comes first, so osip is never asked to clone null. Callers cannot tell a null
    // argument from a failed copy.
    if (message == nullptr || osip_message_clone(message, &copy) != 0) {
        return nullptr;
    }
    // Ownership starts here, once the clone has succeeded.
    return MessagePtr(copy);
}

}  // namespace sipua
