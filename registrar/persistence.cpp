// The registry dump (written whole to a temporary file, then renamed over the old one), its
// restore through the host's configuration reader, and the expiry purge.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "driver/driver_sip.h"
#include "driver/numbers.h"

namespace {

using namespace std::string_view_literals;

// The dump is written to "<dump>.XXXXXX" first: mkostemp replaces the six X with letters and
// digits.
const char temporary_suffix[] = ".XXXXXX";
const size_t temporary_random = 6;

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

std::string registry_text(const std::map<std::string, sip_aor_entry_t> &aor_table) {
    size_t bindings = 0;
    for (const auto &[name, agent] : aor_table) {
        bindings += agent.contacts.size();
    }
    std::string out;
    out.reserve(64 + 80 * aor_table.size() + 280 * bindings);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n"sv;
    for (const auto &[name, agent] : aor_table) {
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
            append_number(out, "\t\t\t\t<registration>"sv, binding.registration,
                          "</registration>\n"sv);
            append_number(out, "\t\t\t\t<expire>"sv, binding.expire, "</expire>\n"sv);
            out += "\t\t\t</contact>\n"sv;
        }
        out += "\t\t</contacts>\n\t</aor>\n"sv;
    }
    out += "</registry>\n"sv;
    return out;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` next to `path` and renames it over `path`, so that readers see either the
// old file or the new one whole.
bool replace_file(const std::string &path, const std::string &text) {
    if (path.empty()) {
        return false;
    }
    std::string temporary = path + temporary_suffix;
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write_all(fd, text);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// `name` is one that replace_file gives a temporary of the dump named `dump_name`.
bool is_temporary_of(const std::string &name, const std::string &dump_name) {
    const size_t prefix = dump_name.size() + 1;
    if (name.size() != prefix + temporary_random ||
        name.compare(0, dump_name.size(), dump_name) != 0 || name[dump_name.size()] != '.') {
        return false;
    }
    for (size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The dump holds the CSeq unsigned, so values past the signed 32-bit range (a CSeq of -1 is
// stored as 4294967295) must come back unchanged rather than saturated by read_number.
uint32_t read_cseq(const std::string &text) {
    const long long value = strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(std::clamp<long long>(value, INT32_MIN, UINT32_MAX));
}

}  // namespace

void VORN_Driver_SIP::sip_store_binding(sip_aor_entry_t &agent,
                                        const sip_contact_entry_t &binding) {
    sip_contact_entry_t &stored = agent.contacts[binding.username] = binding;
    stored.written = ++bindings_written;
    if (binding.expire < registry_earliest_expire) {
        registry_earliest_expire = binding.expire;
    }
}

void VORN_Driver_SIP::sip_dump_registry() {
    const std::string path = config->get_value("registry.file");
    if (!replace_file(path, registry_text(aor_table))) {
        vorn_log("error", "Cannot create file '%s'", path.c_str());
    }
}

void VORN_Driver_SIP::sip_remove_dump_temporaries() {
    const std::filesystem::path dump = config->get_value("registry.file");
    if (dump.empty() || !dump.has_filename()) {
        return;
    }
    const std::string dump_name = dump.filename().string();
    const std::filesystem::path folder = dump.has_parent_path() ? dump.parent_path() : ".";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored) ||
            !is_temporary_of(entry.path().filename().string(), dump_name)) {
            continue;
        }
        if (std::filesystem::remove(entry.path(), ignored)) {
            vorn_log("info", "Removed stale registry temporary '%s'", entry.path().c_str());
        }
    }
}

void VORN_Driver_SIP::sip_restore_registry() {
    const std::string path = config->get_value("registry.file");
    XMLConfig dump;
    if (dump.load(path) != 0) {
        vorn_log("error", "Cannot read file '%s'", path.c_str());
        return;
    }
    for (int i = 0;; ++i) {
        const std::string name = dump.get_valuef("aor[%d].name", i);
        if (name.empty()) {
            break;
        }
        const auto agent = aor_table.find(name);
        if (agent == aor_table.end()) {
            continue;
        }
        for (int j = 0;; ++j) {
            sip_contact_entry_t binding;
            binding.username = dump.get_valuef("aor[%d].contacts.contact[%d].username", i, j);
            if (binding.username.empty()) {
                break;
            }
            vorn_log("info", "Restoring binding from registry dump '%s' in aor '%s'",
                     binding.username.c_str(), name.c_str());
            binding.callid = dump.get_valuef("aor[%d].contacts.contact[%d].callid", i, j);
            binding.ip = dump.get_valuef("aor[%d].contacts.contact[%d].ip", i, j);
            binding.port = read_number(dump.get_valuef("aor[%d].contacts.contact[%d].port", i, j));
            binding.cseq = read_cseq(dump.get_valuef("aor[%d].contacts.contact[%d].cseq", i, j));
            binding.registration =
                read_number(dump.get_valuef("aor[%d].contacts.contact[%d].registration", i, j));
            binding.expire =
                read_number(dump.get_valuef("aor[%d].contacts.contact[%d].expire", i, j));
            sip_store_binding(agent->second, binding);
        }
    }
}

void VORN_Driver_SIP::sip_purge_registry() {
    const time_t current = now();
    if (current <= registry_earliest_expire) {
        return;
    }
    bool removed = false;
    int32_t earliest = INT32_MAX;
    for (auto &[name, agent] : aor_table) {
        for (auto it = agent.contacts.begin(); it != agent.contacts.end();) {
            if (it->second.expire >= current) {
                earliest = std::min(earliest, it->second.expire);
                ++it;
                continue;
            }
            const std::string key = it->first;
            it = agent.contacts.erase(it);
            vorn_log("info", "Unregistered binding '%s' in aor '%s'", key.c_str(), name.c_str());
            removed = true;
        }
    }
    registry_earliest_expire = earliest;
    if (removed) {
        sip_dump_registry();
    }
}
