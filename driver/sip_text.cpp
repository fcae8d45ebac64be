/*
 * Turns osip's C strings and message bodies into std::string and quotes text for header values.
 */
#include "driver/sip_text.h"

#include <cstring>

std::string text_of(const char *text) {
    return text != nullptr ? text : "";
}

std::string quoted_string(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            quoted += ' ';
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string first_body_text(osip_message_t *message) {
    osip_body_t *body = nullptr;
    if (osip_message_get_body(message, 0, &body) != 0 || body == nullptr || body->body == nullptr) {
        return {};
    }
    // Bounded by the body's length, so the scan for a zero byte cannot run past it.
    return std::string(body->body, strnlen(body->body, body->length));
}
