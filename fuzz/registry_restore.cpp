// Fuzz target: a registry dump as the driver finds it at start, read through the host's XML
// configuration reader into the bindings of the agents alice, bob and carol. What it restores
// must survive the driver's own dump and a second restore unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "driver/driver_sip.h"
#include "fuzz/property.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using Registry = std::map<std::string, std::map<std::string, sip_contact_entry_t>>;

std::string agent_item(const char *name) {
    return std::string("<item><enabled>true</enabled><username>") + name + "</username></item>";
}

struct Fixture {
    Fixture()
        : host("<config><sip><ip>127.0.0.1</ip></sip><registry><file>" + scratch.path +
               "/registry.xml</file><write-interval>0</write-interval></registry><agents>" +
               agent_item("alice") + agent_item("bob") + agent_item("carol") +
               "</agents></config>") {
        require_property(driver.reload_config() == 0,
                         "the fixture's driver reads its configuration");
        driver.reload_agents();
    }
    std::string dump_path() const { return scratch.file("registry.xml"); }

    // Empties every agent's bindings, then restores them from the dump file.
    Registry restore() {
        for (auto &[name, agent] : driver.aor_table) {
            agent.contacts.clear();
        }
        driver.sip_index_registry();
        driver.sip_restore_registry();
        Registry restored;
        for (const auto &[name, agent] : driver.aor_table) {
            restored[name] = agent.contacts;
        }
        return restored;
    }

    const sip_test::TempFolder scratch{"vorn-fuzz"};  // first: the host's configuration names it
    vorn::CapturingHost host;
    VORN_Driver_SIP driver;
};

}  // namespace

// Every field, so that the maps of bindings compare whole (found by argument lookup).
static bool operator==(const sip_contact_entry_t &a, const sip_contact_entry_t &b) {
    return a.registration == b.registration && a.expire == b.expire && a.callid == b.callid &&
           a.cseq == b.cseq && a.username == b.username && a.ip == b.ip && a.port == b.port;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    fixture.host.clear();
    {
        std::ofstream out(fixture.dump_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    const Registry restored = fixture.restore();
    fixture.driver.sip_dump_registry();
    require_property(fixture.restore() == restored,
                     "the dump of what was restored restores the same bindings");
    return 0;
}
