/*
 * Builds the text keys under which transactions are indexed, so that a message is matched by one
 * lookup. Both key builders start from the top Via's branch, join their parts with newlines, and
 * give no key when a part they need is missing.
 */
#include "sipua/transaction_keys.h"

#include <cstring>

#include "sipua/checks.h"

namespace sipua {
namespace {

const char *top_branch(const osip_message_t &message, const osip_via_t **via) {
    *via = static_cast<const osip_via_t *>(osip_list_get(&message.vias, 0));
    return *via == nullptr ? nullptr : parameter_value(&(*via)->via_params, "branch");
}

}  // namespace

std::optional<std::string> retransmission_key(const osip_message_t &request) {
    const osip_via_t *via = nullptr;
    const char *branch = top_branch(request, &via);
    if (branch == nullptr || via->host == nullptr || request.cseq == nullptr ||
        request.cseq->method == nullptr) {
        return std::nullopt;
    }
    if (strncmp(branch, "z9hG4bK", 7) != 0) {
        return std::nullopt;
    }
    // A sent-by without port is the same as one with 5060, as osip compares them.
    const char *port = via->port != nullptr ? via->port : "5060";
    // An ACK to a refused INVITE repeats the INVITE's branch, so both must give one key: branch
    // z9hG4bKa from host h without a port gives z9hG4bKa, h, 5060, INVITE for either.
    const char *method = strcmp(request.cseq->method, "ACK") == 0 ? "INVITE" : request.cseq->method;
    return std::string(branch) + '\n' + via->host + '\n' + port + '\n' + method;
}

std::optional<std::string> answer_key(const osip_message_t &message) {
    const osip_via_t *via = nullptr;
    const char *branch = top_branch(message, &via);
    if (branch == nullptr || message.cseq == nullptr || message.cseq->method == nullptr) {
        return std::nullopt;
    }
    return std::string(branch) + '\n' + message.cseq->method;
}

std::string call_id_text(const osip_message_t &message) {
    char *text = nullptr;
    if (message.call_id == nullptr || osip_call_id_to_str(message.call_id, &text) != 0) {
        return "";
    }
    // Owns osip's allocated text until the return value has been copied from it.
    OsipString owned(text);
    return text;
}

}  // namespace sipua
