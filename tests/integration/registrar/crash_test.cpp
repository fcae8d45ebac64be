// vorn-host killed with SIGKILL at random moments of a REGISTER load, ten times over one
// registry dump: the dump always parses, every binding answered more than one write interval
// before the kill is restored at the next start, and no temporary of the dump stays behind.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/xml_config.h"
#include "tests/fixtures/base_folder.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/sip_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sip_test::HostProcess;

const char gateway[] = "127.0.0.3";  // a trusted agent: its REGISTERs need no digest round
const int rounds = 10;
// "registry.write-interval", the default: what a binding may wait to be written, so what a
// kill may lose, as long as a write of the whole dump takes under half of it (the registry
// here grows to about 100,000 bindings, whose write takes some 20 ms).
const std::chrono::milliseconds write_interval{100};
const size_t in_flight = 4;         // REGISTERs sent ahead of their answers
const size_t max_requests = 20000;  // per round, whatever the kill's moment
const auto earliest_kill = 100ms;   // after the load starts
const auto latest_kill = 1200ms;
// Bindings in the dump before the first start: a registry of some size makes each write long
// enough for kills to land in the middle of one.
const int preset_bindings = 20000;

// The keys of gw's bindings, as the host's show_registry command lists them.
std::set<std::string> registered_keys(HostProcess &host) {
    host.command("execute _command=show_registry aor=gw");
    const auto answer = host.wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"execute\"", 0) == 0; }, 30s);
    std::set<std::string> keys;
    if (!answer) {
        ADD_FAILURE() << "no answer to show_registry";
        return keys;
    }
    const std::regex contact("\"contact-[0-9]+\":\"([^\"]*)\"");
    for (std::sregex_iterator it(answer->begin(), answer->end(), contact), end; it != end; ++it) {
        keys.insert((*it)[1].str());
    }
    return keys;
}

// A dump of gw with `count` bindings "preset<n>", in the format the driver writes.
std::string preset_dump(int count, std::set<std::string> *keys) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n\t<aor>\n"
        "\t\t<name>gw</name>\n\t\t<contacts>\n";
    const std::string expire = std::to_string(time(nullptr) + 3600);
    for (int n = 0; n < count; ++n) {
        const std::string key = "preset" + std::to_string(n);
        keys->insert(key);
        text += "\t\t\t<contact>\n\t\t\t\t<username>" + key + "</username>\n\t\t\t\t<callid>" +
                key +
                "</callid>\n\t\t\t\t<cseq>1</cseq>\n\t\t\t\t<ip>127.0.0.3</ip>\n"
                "\t\t\t\t<port>5070</port>\n\t\t\t\t<registration>0</registration>\n"
                "\t\t\t\t<expire>" +
                expire + "</expire>\n\t\t\t</contact>\n";
    }
    return text + "\t\t</contacts>\n\t</aor>\n</registry>\n";
}

std::vector<std::string> dump_temporaries(const sip_test::BaseFolder &folder) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("registry.xml.", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

class RegisterLoad {
  public:
    RegisterLoad(int driver_port, int round) : driver_port(driver_port), round(round) {
        peer.target(driver_port);
    }

    // Keeps REGISTERs in flight, each binding a new key, until `until`; the time each answer
    // came, by key.
    std::map<std::string, Clock::time_point> run(Clock::time_point until) {
        std::map<std::string, Clock::time_point> answered;
        std::map<std::string, Clock::time_point> waiting;
        size_t sent = 0;
        while (Clock::now() < until) {
            while (waiting.size() < in_flight && sent < max_requests) {
                const std::string key = "r" + std::to_string(round) + "k" + std::to_string(sent++);
                peer.send(register_text(key));
                waiting[key] = Clock::now();
            }
            const sip_test::Received answer = peer.wait_for_any(20ms);
            if (answer && answer->status_code == 200) {
                const std::string key = sip_test::call_id(*answer.message);
                answered[key] = Clock::now();
                waiting.erase(key);
            }
            // One lost on the way is given up, so that the load goes on.
            for (auto it = waiting.begin(); it != waiting.end();) {
                it = Clock::now() - it->second > 2s ? waiting.erase(it) : std::next(it);
            }
        }
        return answered;
    }

  private:
    std::string register_text(const std::string &key) {
        return "REGISTER sip:127.0.0.1:" + std::to_string(driver_port) +
               " SIP/2.0\r\nVia: " + peer.via() +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:gw@127.0.0.1>;tag=load\r\n"
               "To: <sip:gw@127.0.0.1>\r\nCall-ID: " +
               key + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + key +
               "@127.0.0.3:5070>;expires=3600\r\nContent-Length: 0\r\n\r\n";
    }

    sip_test::SipPeer peer{gateway};
    int driver_port;
    int round;
};

}  // namespace

TEST(RegistryCrash, KilledDuringARegisterLoadTheDumpKeepsWhatWasWritten) {
    sip_test::BaseFolder folder("");
    const int driver_port = sip_test::free_udp_port();
    const std::string dump = folder.file("registry.xml");
    folder.write("sip.xml", "<config><sip><ip>127.0.0.1</ip><port>" + std::to_string(driver_port) +
                                "</port></sip><registry><file>" + dump + "</file><write-interval>" +
                                std::to_string(write_interval.count()) +
                                "</write-interval></registry><agents><item><enabled>true</enabled>"
                                "<username>gw</username><auth-mode>trusted</auth-mode><ip>" +
                                gateway + "</ip></item></agents></config>");
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> kill_after(static_cast<int>(earliest_kill.count()),
                                                  static_cast<int>(latest_kill.count()));
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::set<std::string> written;  // every binding that must survive
    folder.write("registry.xml", preset_dump(preset_bindings, &written));
    int rounds_with_temporaries = 0;
    for (int round = 0; round <= rounds; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        HostProcess host({"--config", folder.file("sip.xml")});
        ASSERT_TRUE(host.wait_log("SIP server started", 30s));
        const std::set<std::string> restored = registered_keys(host);
        for (const std::string &key : written) {
            ASSERT_TRUE(restored.count(key) > 0) << key << " was answered and not restored";
        }
        EXPECT_EQ(dump_temporaries(folder), std::vector<std::string>{});
        if (round == rounds) {
            break;
        }

        const auto started = Clock::now();
        const auto kill_at = started + std::chrono::milliseconds(kill_after(random));
        const auto answered = RegisterLoad(driver_port, round).run(kill_at);
        const auto killed = Clock::now();
        ASSERT_EQ(kill(host.pid(), SIGKILL), 0);
        ASSERT_EQ(host.wait_exit(10s), 128 + SIGKILL);

        XMLConfig parsed;
        EXPECT_EQ(parsed.load(dump), 0) << "the dump does not parse after the kill";
        rounds_with_temporaries += dump_temporaries(folder).empty() ? 0 : 1;
        // The kills land in the middle of a write only now and then: one more temporary, cut
        // short as such a kill leaves it, so that every restart has one to remove.
        std::string temporary = dump + ".XXXXXX";
        const int fd = mkstemp(temporary.data());
        ASSERT_GE(fd, 0);
        const std::string text = sip_test::read_file(dump);
        ASSERT_EQ(write(fd, text.data(), text.size() / 2), static_cast<ssize_t>(text.size() / 2));
        close(fd);

        // Answered one interval before the kill at least: written, whatever the write in
        // progress when the kill came.
        for (const auto &[key, at] : answered) {
            if (at < killed - write_interval) {
                written.insert(key);
            }
        }
        ASSERT_FALSE(answered.empty()) << "no REGISTER was answered before the kill";
    }
    std::cout << written.size() << " bindings answered before the kills; "
              << rounds_with_temporaries << " of " << rounds
              << " kills left a temporary of the dump\n";
}
