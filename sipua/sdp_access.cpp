// SDP access: the first SDP body of a message, and its first audio media and connection.
#include <strings.h>

#include <string>

#include "sipua/stack.h"

namespace sipua {
namespace {

bool is_type(const osip_content_type_t *type, const char *major, const char *minor) {
    return type != nullptr && type->type != nullptr && type->subtype != nullptr &&
           strcasecmp(type->type, major) == 0 && strcasecmp(type->subtype, minor) == 0;
}

// osip's SDP parser reads past the end of a text whose last line is an "m=" line without
// formats ended by a lone CR or LF: it is given a copy followed by enough zero bytes.
const size_t parser_overread = 2;

SdpPtr parse_sdp(const osip_body_t &body) {
    sdp_message_t *sdp = nullptr;
    if (body.body == nullptr || sdp_message_init(&sdp) != 0) {
        return nullptr;
    }
    SdpPtr parsed(sdp);
    std::string text(body.body);
    text.append(parser_overread, '\0');
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        return nullptr;
    }
    return parsed;
}

}  // namespace

sdp_message_t *Stack::get_remote_sdp_from_tid(int tid) {
    std::lock_guard lock(impl->mutex);
    const Transaction *transaction = impl->find_transaction(tid);
    if (transaction == nullptr || transaction->role != Role::Call) {
        return nullptr;
    }
    // The peer's SDP: in its request on a server transaction, in its answer on ours.
    const osip_fsm_type_t type = transaction->osip->ctx_type;
    const bool server = type == IST || type == NIST;
    return get_sdp_info(server ? transaction->osip->orig_request
                               : transaction->osip->last_response);
}

sdp_message_t *get_sdp_info(osip_message_t *message) {
    if (message == nullptr) {
        return nullptr;
    }
    const bool whole = is_type(message->content_type, "application", "sdp");
    if (!whole && (message->content_type == nullptr || message->content_type->type == nullptr ||
                   strcasecmp(message->content_type->type, "multipart") != 0)) {
        return nullptr;
    }
    for (int i = 0; i < osip_list_size(&message->bodies); ++i) {
        const auto *body = static_cast<const osip_body_t *>(osip_list_get(&message->bodies, i));
        if (!whole && !is_type(body->content_type, "application", "sdp")) {
            continue;
        }
        if (SdpPtr sdp = parse_sdp(*body)) {
            return sdp.release();
        }
    }
    return nullptr;
}

sdp_media_t *get_audio_media(sdp_message_t *sdp) {
    if (sdp == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < osip_list_size(&sdp->m_medias); ++i) {
        auto *media = static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, i));
        if (media->m_media != nullptr && strcasecmp(media->m_media, "audio") == 0) {
            return media;
        }
    }
    return nullptr;
}

sdp_connection_t *get_audio_connection(sdp_message_t *sdp) {
    sdp_media_t *media = get_audio_media(sdp);
    if (media == nullptr) {
        return nullptr;
    }
    if (osip_list_size(&media->c_connections) > 0) {
        return static_cast<sdp_connection_t *>(osip_list_get(&media->c_connections, 0));
    }
    return sdp->c_connection;
}

}  // namespace sipua
