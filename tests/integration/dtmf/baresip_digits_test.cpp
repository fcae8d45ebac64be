// baresip as a real phone of agent "phone" at 127.0.0.2: it calls vorn-host (echo), and the
// keys pressed at its console go out through its own RFC 2833 sender; vorn-host hears each
// as "call-dtmf", with G.711 and with Opus (whose events baresip announces at 8000).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/wav_file.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;

const char phone_ip[] = "127.0.0.2";

struct PhoneCase {
    const char *name;
    const char *payload;  // what vorn-host loads
    const char *rate;
    const char *modules;  // baresip's codec and audio source, config lines
    const char *source;   // its audio_source; "" for the WAV file of silence
};

void PrintTo(const PhoneCase &c, std::ostream *out) {
    *out << c.name;
}

const PhoneCase phone_cases[] = {
    {"Pcmu", "pcmu", "8000", "module\tg711.so\nmodule\taufile.so\n", ""},
    // Its sine source runs at 48 kHz only.
    {"Opus", "opus", "48000", "module\topus.so\nmodule\tausine.so\n", "ausine,440"},
};

class BaresipDigits : public testing::TestWithParam<PhoneCase> {
  protected:
    BaresipDigits() {
        const PhoneCase &c = GetParam();
        const std::string config = folder.file("host.xml");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                              << "</port><rtp><payloads><item><name>" << c.payload
                              << "</name><enabled>true</enabled><rate>" << c.rate
                              << "</rate></item></payloads></rtp></sip><agents><item><enabled>"
                              << "true</enabled><username>phone</username><auth-mode>trusted"
                              << "</auth-mode><link-mode>friend</link-mode><ip>" << phone_ip
                              << "</ip><port>" << phone_port << "</port></item></agents>"
                              << "<registry><file>" << folder.file("registry.xml")
                              << "</file></registry><host><incoming><action>echo</action>"
                              << "</incoming></host></config>\n";
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});

        std::string source = c.source;
        if (source.empty()) {
            std::string error;
            EXPECT_TRUE(vorn::write_wav(folder.file("silence.wav"), std::vector<int16_t>(8000 * 30),
                                        &error))
                << error;
            source = "aufile," + folder.file("silence.wav");
        }
        // The console module reads keys from standard input; the menu dials and sends them.
        std::filesystem::create_directories(folder.file("phone"));
        std::ofstream(folder.file("phone/config"))
            << "sip_listen\t" << phone_ip << ":" << phone_port << "\n"
            << "module_path\t/usr/lib/baresip/modules\n"
            << "module\tstdio.so\n"
            << c.modules << "module_tmp\taccount.so\n"
            << "module_app\tmenu.so\n"
            << "audio_source\t" << source << "\n";
        std::ofstream(folder.file("phone/accounts")) << "<sip:phone@" << phone_ip << ">;regint=0\n";
    }

    ~BaresipDigits() override {
        if (keys >= 0) {
            close(keys);
        }
    }

    // baresip with its console on a pipe; -t ends it should the test die before its kill.
    void start_phone() {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        keys = pipe_ends[1];
        const int log =
            open(folder.file("baresip.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Bound to the loopback address for its RTP as well as for SIP.
        phone = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/baresip", "-f", folder.file("phone"), "-n", phone_ip,
                                     "-t", "60"},
            ChildProcess::Streams{pipe_ends[0], log, log});
        close(pipe_ends[0]);
        close(log);
        ASSERT_TRUE(phone->started());
    }

    void press(const std::string &keys_text) {
        ASSERT_EQ(write(keys, keys_text.data(), keys_text.size()),
                  static_cast<ssize_t>(keys_text.size()));
    }

    const sip_test::TempFolder folder{"vorn-dtmf-baresip"};
    const int driver_port = free_udp_port();
    const int phone_port = free_udp_port(phone_ip);
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<ChildProcess> phone;
    int keys = -1;
};

bool is_digit_event(const std::string &line) {
    return line.rfind("{\"event\":", 0) == 0 && line.find("\"call-dtmf\"") != std::string::npos;
}

}  // namespace

TEST_P(BaresipDigits, EachKeyPressedReachesTheHost) {
    ASSERT_TRUE(host->wait_log(
        "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    start_phone();
    press("/dial sip:1002@127.0.0.1:" + std::to_string(driver_port) + "\n");
    const std::optional<std::string> answered = host->wait_output(
        [](const std::string &line) { return line.find("\"answered\"") != std::string::npos; },
        10s);
    ASSERT_TRUE(answered) << read_file(folder.file("baresip.log"));
    const std::string key = "\"call-id\":\"";
    const size_t at = answered->find(key) + key.size();
    const std::string call_id = answered->substr(at, answered->find('"', at) - at);
    // The phone's stream reaches the host before the first key.
    ASSERT_TRUE(host->wait_log("info: Send codec = ", 10s));
    for (const char *digit : {"1", "#", "9", "*"}) {
        press(digit);
        EXPECT_EQ(host->wait_output(is_digit_event, 10s), "{\"event\":{\"call-id\":\"" + call_id +
                                                              "\",\"code\":\"" + digit +
                                                              "\",\"event\":\"call-dtmf\"}}")
            << read_file(folder.file("baresip.log"));
    }
    EXPECT_FALSE(host->wait_output(is_digit_event, 500ms)) << "one event per key";
    press("b/quit\n");
    EXPECT_TRUE(host->wait_output_line(
        "{\"call-event\":\"finished\",\"call-id\":\"" + call_id + "\"}", 10s));
    EXPECT_TRUE(phone->wait(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Codecs, BaresipDigits, testing::ValuesIn(phone_cases),
                         [](const testing::TestParamInfo<PhoneCase> &info) {
                             return std::string(info.param.name);
                         });
