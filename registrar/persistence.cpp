// The registry dump (written by the dump's writer), its restore through the host's
// configuration reader, and the temporaries a crash during a write leaves.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "registrar/dump_file.h"
#include "registrar/dump_writer.h"

namespace {

const int default_write_interval_ms = 100;

// "registry.write-interval": empty is the default; a text that does not read as a positive
// number is 0, one write per request.
std::chrono::milliseconds write_interval(XMLConfig *config) {
    const std::string text = config->get_value("registry.write-interval");
    const int value = text.empty() ? default_write_interval_ms : read_number(text);
    return std::chrono::milliseconds(std::max(value, 0));
}

DumpWriter &writer_of(VORN_Driver_SIP &driver) {
    if (!driver.dump_writer) {
        driver.dump_writer.reset(new DumpWriter(driver));
    }
    return *driver.dump_writer;
}

// The dump holds the CSeq unsigned, so values past the signed 32-bit range (a CSeq of -1 is
// stored as 4294967295) must come back unchanged rather than saturated by read_number.
uint32_t read_cseq(const std::string &text) {
    const long long value = strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(std::clamp<long long>(value, INT32_MIN, UINT32_MAX));
}

// The bindings of the dump at `path` into the agents of the table.
void restore_from(VORN_Driver_SIP &driver, const std::string &path) {
    XMLConfig dump;
    if (dump.load(path) != 0) {
        driver.vorn_log("error", "Cannot read file '%s'", path.c_str());
        return;
    }
    for (int i = 0;; ++i) {
        const std::string name = dump.get_valuef("aor[%d].name", i);
        if (name.empty()) {
            break;
        }
        const auto agent = driver.aor_table.find(name);
        if (agent == driver.aor_table.end()) {
            continue;
        }
        for (int j = 0;; ++j) {
            sip_contact_entry_t binding;
            binding.username = dump.get_valuef("aor[%d].contacts.contact[%d].username", i, j);
            if (binding.username.empty()) {
                break;
            }
            driver.vorn_log("info", "Restoring binding from registry dump '%s' in aor '%s'",
                            binding.username.c_str(), name.c_str());
            binding.callid = dump.get_valuef("aor[%d].contacts.contact[%d].callid", i, j);
            binding.ip = dump.get_valuef("aor[%d].contacts.contact[%d].ip", i, j);
            binding.port = read_number(dump.get_valuef("aor[%d].contacts.contact[%d].port", i, j));
            binding.cseq = read_cseq(dump.get_valuef("aor[%d].contacts.contact[%d].cseq", i, j));
            binding.registration =
                read_number(dump.get_valuef("aor[%d].contacts.contact[%d].registration", i, j));
            binding.expire =
                read_number(dump.get_valuef("aor[%d].contacts.contact[%d].expire", i, j));
            driver.sip_store_binding(agent->second, binding);
        }
    }
}

}  // namespace

void DumpWriterFree::operator()(DumpWriter *writer) const {
    delete writer;
}

void VORN_Driver_SIP::sip_dump_registry() {
    writer_of(*this).request(write_interval(config));
}

void VORN_Driver_SIP::sip_flush_registry() {
    if (dump_writer) {
        dump_writer->flush();
    }
}

void VORN_Driver_SIP::sip_close_registry() {
    if (dump_writer) {
        dump_writer->stop();
        dump_writer->flush();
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
    restore_from(*this, config->get_value("registry.file"));
    // Here rather than at the first write after a start, which would serialise every agent
    // and so come later than one interval after its REGISTER.
    writer_of(*this).prepare();
}