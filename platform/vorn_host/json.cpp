/*
 * Builds JSON text by appending to a string. json_object and json_array pass their keys and values
 * through json_string, so a value comes out as a string, never as a number or a nested object.
 * json_string copies valid UTF-8 sequences whole and escapes what would break the literal;
 * utf8_sequence tells it which bytes from 0x80 up belong to such a sequence.
 */
#include "platform/vorn_host/json.h"

#include <cstdio>

namespace vorn {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t utf8_sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Narrowing the second byte shuts out overlong forms: E0 80 80 would be U+0000 in three
        // bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // ED A0 80 would be the surrogate U+D800.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off at the end of the text is never read past
    // it.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void escaped_byte(std::string &out, unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", c);
    out += code;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = utf8_sequence(text, at);
            if (length == 0) {
                escaped_byte(out, c);
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    escaped_byte(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++at;
    }
    out += '"';
    return out;
}

std::string json_object(const vorn_map &map) {
    std::string out = "{";
    for (const auto &[key, value] : map) {
        // Anything beyond the opening brace means an entry came before, so a comma is due.
        if (out.size() > 1) {
            out += ',';
        }
        out += json_string(key) + ':' + json_string(value);
    }
    return out + '}';
}

std::string json_array(const std::vector<std::string> &items) {
    std::string out = "[";
    for (const std::string &item : items) {
        if (out.size() > 1) {
            out += ',';
        }
        out += json_string(item);
    }
    return out + ']';
}

}  // namespace vorn
