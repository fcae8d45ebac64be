// How long the configuration reader takes to load a registry dump and to read every binding
// back the way the registry restore does (one get_valuef per field), for dumps of 100,000
// bindings spread over few or many agents. Prints a table; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/xml_config.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A dump in the registry's own layout.
void write_dump(const std::string &path, int agents, int bindings_per_agent) {
    // The stream closes when the function returns, so the file is complete before main() takes its
    // size and loads it.
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n";
    for (int a = 0; a < agents; ++a) {
        out << "\t<aor>\n\t\t<name>agent" << a << "</name>\n\t\t<contacts>\n";
        for (int b = 0; b < bindings_per_agent; ++b) {
            out << "\t\t\t<contact>\n"
                << "\t\t\t\t<username>user" << b << "</username>\n"
                << "\t\t\t\t<callid>" << a << "-" << b << "-3f2a9c1b@10.0.0.1</callid>\n"
                << "\t\t\t\t<cseq>" << b + 1 << "</cseq>\n"
                << "\t\t\t\t<ip>192.0.2." << b % 250 << "</ip>\n"
                << "\t\t\t\t<port>5060</port>\n"
                << "\t\t\t\t<registration>1700000000</registration>\n"
                << "\t\t\t\t<expire>1700003600</expire>\n"
                << "\t\t\t</contact>\n";
        }
        out << "\t\t</contacts>\n\t</aor>\n";
    }
    out << "</registry>\n";
}

// Reads every binding as the restore does; returns the count read.
long restore(XMLConfig &config) {
    long bindings = 0;
    size_t checksum = 0;
    // No count is read from the dump: the first index whose name comes back empty ends the agents,
    // as an empty username ends an agent's bindings below. An agent or contact without that field
    // would hide those after it.
    for (int a = 0; !config.get_valuef("aor[%d].name", a).empty(); ++a) {
        for (int b = 0;; ++b) {
            // Each agent costs one lookup more than it has bindings, the one that finds the end.
            // With the name lookups, one agent of 100,000 bindings takes 700,003 calls, and
            // 100,000 agents of one binding take 900,001.
            const std::string user =
                config.get_valuef("aor[%d].contacts.contact[%d].username", a, b);
            if (user.empty()) {
                break;
            }
            // Summing the lengths puts every value read to use and shows whether the fields held
            // anything at all.
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].callid", a, b).size();
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].ip", a, b).size();
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].port", a, b).size();
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].cseq", a, b).size();
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].registration", a, b).size();
            checksum += config.get_valuef("aor[%d].contacts.contact[%d].expire", a, b).size();
            ++bindings;
        }
    }
    // If all these fields came back empty the result is -1, which cannot match the count main()
    // expects.
    return checksum > 0 ? bindings : -1;
}

}  // namespace

int main() {
    struct Shape {
        // Each pair multiplies to 100,000 bindings, so the rows differ in how the bindings are
        // nested, not in how many there are.
        int agents, per_agent;
    } shapes[] = {{1, 100000}, {100, 1000}, {1000, 100}, {100000, 1}};
    std::printf("| agents | bindings per agent | file MB | load ms | restore ms | total ms |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    const sip_test::TempFolder folder("vorn-bench-registry");
    for (const Shape &shape : shapes) {
        const std::string path = folder.file("registry.xml");
        write_dump(path, shape.agents, shape.per_agent);
        // Opened at its end, the stream's position is the file size in bytes; the table's MB are
        // millions of bytes.
        std::ifstream size_probe(path, std::ios::ate | std::ios::binary);
        const double megabytes = static_cast<double>(size_probe.tellg()) / 1e6;

        // A new reader for each shape, so no row starts with the previous dump loaded.
        XMLConfig config;
        const auto load_start = Clock::now();
        if (config.load(path) != 0) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            return 1;
        }
        const double load_ms = ms_since(load_start);
        const auto restore_start = Clock::now();
        const long bindings = restore(config);
        const double restore_ms = ms_since(restore_start);
        // A short read would make the restore look fast, so a wrong count ends the run before its
        // row is printed.
        if (bindings != static_cast<long>(shape.agents) * shape.per_agent) {
            std::fprintf(stderr, "read %ld bindings\n", bindings);
            return 1;
        }
        std::printf("| %d | %d | %.1f | %.0f | %.0f | %.0f |\n", shape.agents, shape.per_agent,
                    megabytes, load_ms, restore_ms, load_ms + restore_ms);
    }
    return 0;
}
