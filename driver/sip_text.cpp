#include "driver/sip_text.h"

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
