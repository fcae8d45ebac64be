/*
 * Picks the digit out of an INFO body, first choosing by content type where to look for it.
 */
#include "dtmf/info_body.h"

#include <strings.h>

namespace {

constexpr char relay_type[] = "application/dtmf-relay";
constexpr char signal_field[] = "Signal=";

// The printable character at `at` once blanks are passed over.
std::optional<char> digit_at(const std::string &body, size_t at) {
    const size_t start = body.find_first_not_of(" \t", at);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    // Unsigned, so that bytes from 0x80 up do not compare as negative and count as control
    // characters.
    const auto c = static_cast<unsigned char>(body[start]);
    if (c < 0x20 || c == 0x7f) {
        return std::nullopt;
    }
    return body[start];
}

}  // namespace

std::optional<char> info_body_digit(const std::string &content_type, const std::string &body) {
    if (strcasecmp(content_type.c_str(), relay_type) != 0) {
        return digit_at(body, 0);
    }
    // Unlike the type, the field name must match in letter case.
    if (body.compare(0, sizeof signal_field - 1, signal_field) != 0) {
        return std::nullopt;
    }
    return digit_at(body, sizeof signal_field - 1);
}
