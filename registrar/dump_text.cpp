// The registry dump's lines. Text values are escaped so that any Call-ID, name or host gives a
// well-formed file.
#include "registrar/dump_text.h"

#include <charconv>

namespace {

using namespace std::string_view_literals;

const char *entity_of(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '\r':
            return "&#13;";  // a literal one would be read back as a line feed
        default:
            return nullptr;
    }
}

// The length of the UTF-8 sequence of a character that XML 1.0 can hold starting at `at`
// (not at an ASCII byte), or 0 when the bytes there are not one.
size_t xml_sequence_length(const std::string &text, size_t at) {
    const auto byte = [&](size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    const auto continued = [&](size_t i) { return (byte(i) & 0xc0u) == 0x80u; };
    if (lead >= 0xc2 && lead <= 0xdf) {
        return continued(at + 1) ? 2 : 0;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned second = byte(at + 1);
        const bool overlong = lead == 0xe0 && second < 0xa0;
        const bool surrogate = lead == 0xed && second > 0x9f;
        // U+FFFE and U+FFFF are not XML characters.
        const bool not_character = lead == 0xef && second == 0xbf && byte(at + 2) >= 0xbe;
        return continued(at + 1) && continued(at + 2) && !overlong && !surrogate && !not_character
                   ? 3
                   : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned second = byte(at + 1);
        const bool overlong = lead == 0xf0 && second < 0x90;
        const bool too_large = lead == 0xf4 && second > 0x8f;
        return continued(at + 1) && continued(at + 2) && continued(at + 3) && !overlong &&
                       !too_large
                   ? 4
                   : 0;
    }
    return 0;
}

// Plain runs are appended whole: most texts hold nothing to escape. A byte that the file
// could not hold (a control character, or one that is not part of a UTF-8 character) is
// written as '?': a SIP header may carry any byte, and one such byte must not make the whole
// registry unreadable at the next start.
void append_escaped(std::string &out, const std::string &text) {
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char *entity = entity_of(text[i]);
        if (entity == nullptr && ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n')) {
            ++i;
            continue;
        }
        const size_t length = c >= 0x80 ? xml_sequence_length(text, i) : 0;
        if (length > 0) {
            i += length;
            continue;
        }
        out.append(text, start, i - start);
        out += entity != nullptr ? entity : "?";
        start = ++i;
    }
    out.append(text, start, std::string::npos);
}

void append_element(std::string &out, std::string_view open, const std::string &value,
                    std::string_view close) {
    out += open;
    append_escaped(out, value);
    out += close;
}

void append_number(std::string &out, std::string_view open, long long value,
                   std::string_view close) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += open;
    out.append(digits, static_cast<size_t>(end - digits));
    out += close;
}

}  // namespace

std::string agent_fragment(const std::string &name, const sip_aor_entry_t &agent) {
    std::string out;
    out.reserve(64 + 280 * agent.contacts.size());
    out += "\t<aor>\n"sv;
    append_element(out, "\t\t<name>"sv, name, "</name>\n"sv);
    out += "\t\t<contacts>\n"sv;
    for (const auto &[key, binding] : agent.contacts) {
        out += "\t\t\t<contact>\n"sv;
        append_element(out, "\t\t\t\t<username>"sv, binding.username, "</username>\n"sv);
        append_element(out, "\t\t\t\t<callid>"sv, binding.callid, "</callid>\n"sv);
        append_number(out, "\t\t\t\t<cseq>"sv, binding.cseq, "</cseq>\n"sv);
        append_element(out, "\t\t\t\t<ip>"sv, binding.ip, "</ip>\n"sv);
        append_number(out, "\t\t\t\t<port>"sv, binding.port, "</port>\n"sv);
        append_number(out, "\t\t\t\t<registration>"sv, binding.registration, "</registration>\n"sv);
        append_number(out, "\t\t\t\t<expire>"sv, binding.expire, "</expire>\n"sv);
        out += "\t\t\t</contact>\n"sv;
    }
    out += "\t\t</contacts>\n\t</aor>\n"sv;
    return out;
}
