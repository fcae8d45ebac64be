// SIP URI equivalence, as RFC 3261 19.1.4 defines it.
#include "sipua/uri_compare.h"

#include <cstdlib>
#include <cstring>

namespace sipua {
namespace {

// Parameters that change where or how a request goes: a URI without one never equals a URI
// with one, even when it holds the default value.
const char *const significant_parameters[] = {"user", "ttl", "method", "maddr", "transport"};

// Null is read as the empty string, so strcmp never gets a null pointer, and an absent user or
// password equals an empty one.
const char *text(const char *value) {
    return value == nullptr ? "" : value;
}

bool same_exact(const char *a, const char *b) {
    return strcmp(text(a), text(b)) == 0;
}

bool same_ignoring_case(const char *a, const char *b) {
    return osip_strcasecmp(text(a), text(b)) == 0;
}

// Names match without regard to case, and the first match wins. The entry still belongs to the
// list.
const osip_uri_param_t *find(const osip_list_t &list, const char *name) {
    for (int i = 0; i < osip_list_size(&list); ++i) {
        auto *entry = static_cast<const osip_uri_param_t *>(osip_list_get(&list, i));
        if (same_ignoring_case(entry->gname, name)) {
            return entry;
        }
    }
    return nullptr;
}

// Ports are compared as numbers, so "5060" and "05060" are the same. A null port equals only
// another null one: no default is filled in, so sip:a and sip:a:5060 differ.
bool same_port(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return atoi(a) == atoi(b);
}

bool same_parameters(const osip_uri_t &a, const osip_uri_t &b) {
    for (const char *name : significant_parameters) {
        if ((find(a.url_params, name) == nullptr) != (find(b.url_params, name) == nullptr)) {
            return false;
        }
    }
    // Walking the parameters of `a` is enough, since one that both hold is met here. One that `b`
    // lacks is passed over: after the loop above it cannot be a significant one. So ;x=1 matches a
    // URI without x, but not one with ;x=2.
    for (int i = 0; i < osip_list_size(&a.url_params); ++i) {
        auto *mine = static_cast<const osip_uri_param_t *>(osip_list_get(&a.url_params, i));
        const osip_uri_param_t *theirs = find(b.url_params, text(mine->gname));
        if (theirs != nullptr && !same_ignoring_case(mine->gvalue, theirs->gvalue)) {
            return false;
        }
    }
    return true;
}

// Every header of one is in the other, with the same value.
bool same_headers(const osip_uri_t &a, const osip_uri_t &b) {
    if (osip_list_size(&a.url_headers) != osip_list_size(&b.url_headers)) {
        return false;
    }
    for (int i = 0; i < osip_list_size(&a.url_headers); ++i) {
        auto *mine = static_cast<const osip_uri_header_t *>(osip_list_get(&a.url_headers, i));
        const osip_uri_header_t *theirs = find(b.url_headers, text(mine->gname));
        // Unlike a parameter, a header missing from `b` makes the URIs differ, and the case of its
        // value counts.
        if (theirs == nullptr || !same_exact(mine->gvalue, theirs->gvalue)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool same_uri(const osip_uri_t &a, const osip_uri_t &b) {
    if (!same_ignoring_case(a.scheme, b.scheme)) {
        return false;
    }
    // Testing `a` alone will do, as the schemes are already known to match.
    const bool sip = same_ignoring_case(a.scheme, "sip") || same_ignoring_case(a.scheme, "sips");
    if (!sip) {
        // For other schemes osip keeps the text after the colon unparsed in `string`.
        return same_exact(a.string, b.string);
    }
    return same_exact(a.username, b.username) && same_exact(a.password, b.password) &&
           same_ignoring_case(a.host, b.host) && same_port(a.port, b.port) &&
           same_parameters(a, b) && same_headers(a, b);
}

}  // namespace sipua
