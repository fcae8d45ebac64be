// The registrar's own costs, measured in-process against the driver object with a host that
// drops its log lines: the dump's write after one REGISTER at 100, 1,000 and 100,000 agents, the
// restore of 100,000 bindings, the memory a binding takes, and a purge turn with nothing expired at
// 10 and at 100,000 bindings. Prints a table; asserts nothing. Usage: registry_bench [folder]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "driver/driver_sip.h"
#include "platform/host_context.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Makes itself the process's host for as long as it lives. Since its destructor installs null
// whatever host is current, two of these must not overlap.
class QuietHost : public vorn::HostContext {
  public:
    explicit QuietHost(const std::string &config_path) {
        set_config_path(config_path);
        vorn::install_host_context(this);
    }
    ~QuietHost() override {
        vorn::install_host_context(nullptr);
        stop_delivery();
    }
    void on_log(const std::string &, const std::string &) override {}
    void on_event(const vorn_map &) override {}
    void on_call_event(const std::string &, const std::string &) override {}
};

std::string write_config(const std::string &path, const std::string &dump, int agents) {
    std::ofstream out(path);
    out << "<config><sip><ip>127.0.0.1</ip></sip><registry><file>" << dump
        << "</file><write-interval>0</write-interval></registry><agents>";
    for (int a = 0; a < agents; ++a) {
        out << "<item><enabled>true</enabled><username>agent" << a
            << "</username><password>pw</password></item>";
    }
    out << "</agents></config>\n";
    return path;
}

// A driver with `agents` agents, each with one binding as a phone's REGISTER writes it.
struct BoundDriver {
    // Members are built in the order they are declared: the dump path goes into the configuration,
    // and the host is installed before the driver exists. Destruction runs the other way, so the
    // driver goes while its host is still there.
    BoundDriver(const std::string &folder, const std::string &name, int agents)
        : dump(folder + "/" + name + ".registry"),
          host(write_config(folder + "/" + name + ".xml", dump, agents)) {
        driver.reload_config();
        driver.reload_agents();
        const time_t now = time(nullptr);
        int n = 0;
        // The loop relies on reload_agents() having filled the table. The number n follows the
        // table's order, which need not be the number in the agent's name.
        for (auto &[agent_name, agent] : driver.aor_table) {
            sip_contact_entry_t binding;
            binding.username = agent_name;
            binding.callid = std::to_string(n) + "-3f2a9c1b7d@192.0.2.1";
            binding.cseq = 2;
            binding.ip = "192.0.2." + std::to_string(n % 250);
            binding.port = 5060;
            binding.registration = static_cast<int32_t>(now);
            // An hour ahead, so the bindings are still valid when the restore and purge rows use
            // them.
            binding.expire = static_cast<int32_t>(now + 3600);
            driver.sip_store_binding(agent, binding);
            ++n;
        }
    }
    std::string dump;
    QuietHost host;
    VORN_Driver_SIP driver;
};

void print_row(const std::string &measure, const std::string &value) {
    printf("| %-44s | %-28s |\n", measure.c_str(), value.c_str());
}

// The pattern must take exactly one double; text beyond 63 characters is cut off.
std::string format(const char *pattern, double value) {
    char text[64];
    snprintf(text, sizeof text, pattern, value);
    return text;
}

// One REGISTER's write with an interval of 0: the agent's element rebuilt, the file written
// and renamed.
void dump_row(const std::string &folder, int agents) {
    BoundDriver bound(folder, "dump" + std::to_string(agents), agents);
    bound.driver.sip_dump_registry();  // the first write takes every agent
    sip_aor_entry_t &agent = bound.driver.aor_table.begin()->second;
    sip_contact_entry_t binding = agent.contacts.begin()->second;
    const int rounds = agents <= 1000 ? 2000 : 50;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ++binding.cseq;
        bound.driver.sip_store_binding(agent, binding);
        bound.driver.sip_dump_registry();
    }
    print_row("dump write after one REGISTER, " + std::to_string(agents) + " agents",
              format("%.3f ms", ms_since(start) / rounds) +
                  format(", %.1f KB", std::filesystem::file_size(bound.dump) / 1024.0));
}

void restore_rows(const std::string &folder, int bindings) {
    BoundDriver written(folder, "restore", bindings);
    written.driver.sip_dump_registry();
    double reload = 0;
    {
        VORN_Driver_SIP driver;  // a second driver on the same configuration, as after a restart
        driver.reload_config();
        const auto start = Clock::now();
        driver.reload_agents();  // the agents, then the restore
        reload = ms_since(start);
    }
    // A third one starts without the dump, so that its agents have no bindings and the dump's
    // elements are those of agents without bindings; then the dump is restored.
    const std::string aside = written.dump + ".aside";
    std::filesystem::rename(written.dump, aside);
    VORN_Driver_SIP driver;
    driver.reload_config();
    driver.reload_agents();
    std::filesystem::rename(aside, written.dump);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    const auto start = Clock::now();
    driver.sip_restore_registry();  // with the dump's elements, kept from now on
    const double restore = ms_since(start);
    const size_t after = mallinfo2().uordblks;
    const std::string count = std::to_string(bindings);
    print_row("agents loaded and dump restored, " + count, format("%.1f ms", reload));
    print_row("restore alone, " + count + " bindings", format("%.1f ms", restore));
    print_row("memory per binding, with its dump element",
              format("%.0f bytes", static_cast<double>(after - before) / bindings));
}

void purge_row(const std::string &folder, int bindings) {
    BoundDriver bound(folder, "purge" + std::to_string(bindings), bindings);
    // A single turn may be too short for the clock to resolve, so a million are timed together: 5
    // ms in all would be 5 ns a turn.
    const int rounds = 1000000;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        bound.driver.sip_purge_registry();
    }
    print_row("purge turn, nothing expired, " + std::to_string(bindings) + " bindings",
              format("%.1f ns", ms_since(start) * 1e6 / rounds));
}

}  // namespace

int main(int argc, char **argv) {
    std::optional<sip_test::TempFolder> scratch;
    std::string folder = argc > 1 ? argv[1] : "";
    if (folder.empty()) {
        folder = scratch.emplace("vorn-registry-bench").path;
    }
    print_row("measure", "result");
    print_row(std::string(44, '-'), std::string(28, '-'));
    dump_row(folder, 100);
    dump_row(folder, 1000);
    dump_row(folder, 100000);
    restore_rows(folder, 100000);
    purge_row(folder, 10);
    purge_row(folder, 100000);
    return 0;
}
