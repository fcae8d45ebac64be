/*
 * Makes one pass over the call id, copying or encoding each byte, and checks the length only at
 * the end, suffix included.
 */
#include "platform/vorn_host/recording_name.h"

namespace vorn {

namespace {

constexpr size_t longest_file_name = 255;

bool kept(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (c == '-' && !first);
}

}  // namespace

std::string recording_file_name(std::string_view call_id) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : call_id) {
        if (kept(c, name.empty())) {
            name += c;
        } else {
            // Unsigned, a byte above 0x7F gives table indexes of 0 to 15: 0xE9 becomes "%E9".
            const auto byte = static_cast<unsigned char>(c);
            name += '%';
            name += hex[byte >> 4];
            name += hex[byte & 0x0F];
        }
    }
    if (name.empty()) {
        return {};
    }
    name += ".wav";
    return name.size() > longest_file_name ? std::string() : name;
}

}  // namespace vorn
