// baresip as a real phone of agent "phone" at 127.0.0.2: it calls vorn-host (echo), and the
// keys pressed at its console go out through its own RFC 2833 sender; vorn-host hears each
// as "call-dtmf", with G.711 and with Opus (whose events baresip announces at 8000).
#include <fstream>

#include <gtest/gtest.h>

#include "platform/wav_file.h"
#include "tests/fixtures/baresip_phone.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::BaresipPhone;
using sip_test::free_udp_port;
using sip_test::HostProcess;

const char phone_ip[] = "127.0.0.2";

// One run of the test: the codec the host loads, and the modules and audio source that make
// baresip offer the same one.
struct PhoneCase {
    const char *name;
    const char *payload;  // what vorn-host loads
    const char *rate;
    const char *modules;  // baresip's codec and audio source, config lines
    const char *source;   // its audio_source; "" for the WAV file of silence
};

// GoogleTest finds this by argument lookup; without it a failure would show the parameter as raw
// bytes.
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
    // Writes the host's config and starts the host; the phone waits for start_phone(). The
    // members' initializers have already run, so the folder and both ports are ready here.
    BaresipDigits() {
        const PhoneCase &c = GetParam();
        const std::string config = folder.file("host.xml");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the host is started on it.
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
        // The WAV's path is known only at run time, so the table leaves it empty. 8000 * 30 gives
        // 240000 zero samples, 30 seconds at 8000 a second. EXPECT, because ASSERT cannot return
        // from a constructor.
        if (source.empty()) {
            std::string error;
            EXPECT_TRUE(vorn::write_wav(folder.file("silence.wav"), std::vector<int16_t>(8000 * 30),
                                        &error))
                << error;
            source = "aufile," + folder.file("silence.wav");
        }
        // Address and port must match the host's agent entry for the phone. With regint=0 baresip
        // does not register.
        settings = {.address = phone_ip,
                    .port = phone_port,
                    .modules = c.modules,
                    .source = source,
                    .extra = "",
                    .accounts = std::string("<sip:phone@") + phone_ip + ">;regint=0\n"};
    }

    void start_phone() {
        phone = std::make_unique<BaresipPhone>(folder.path, settings);
        ASSERT_TRUE(phone->started());
    }

    void press(const std::string &keys_text) { ASSERT_TRUE(phone->press(keys_text)); }

    // Declared first, so destroyed last: the phone and the host go before the folder that holds
    // their files.
    const sip_test::TempFolder folder{"vorn-dtmf-baresip"};
    const int driver_port = free_udp_port();
    const int phone_port = free_udp_port(phone_ip);
    std::unique_ptr<HostProcess> host;
    sip_test::BaresipSettings settings;
    std::unique_ptr<BaresipPhone> phone;
};

// The prefix sets these lines apart from the call's own, which begin with {"call-event":.
bool is_digit_event(const std::string &line) {
    return line.rfind("{\"event\":", 0) == 0 && line.find("\"call-dtmf\"") != std::string::npos;
}

}  // namespace

TEST_P(BaresipDigits, EachKeyPressedReachesTheHost) {
    if (!sip_test::baresip_installed()) {
        GTEST_SKIP() << "baresip is not installed";
    }
    ASSERT_TRUE(host->wait_log(
        "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    start_phone();
    press("/dial sip:1002@127.0.0.1:" + std::to_string(driver_port) + "\n");
    const std::optional<std::string> answered = host->wait_output(
        [](const std::string &line) { return line.find("\"answered\"") != std::string::npos; },
        10s);
    ASSERT_TRUE(answered) << phone->log();
    // In {"call-event":"answered","call-id":"ab12"} the key starts at 25 and is 11 long, so `at`
    // is 36; the next quote is at 40, which leaves the 4 characters ab12.
    const std::string key = "\"call-id\":\"";
    const size_t at = answered->find(key) + key.size();
    const std::string call_id = answered->substr(at, answered->find('"', at) - at);
    // The phone's stream reaches the host before the first key.
    ASSERT_TRUE(host->wait_log("info: Send codec = ", 10s));
    // The next key waits for the event of the one before, which fixes the order. On a timeout the
    // empty optional equals no string, so the check fails.
    for (const char *digit : {"1", "#", "9", "*"}) {
        press(digit);
        EXPECT_EQ(host->wait_output(is_digit_event, 10s), "{\"event\":{\"call-id\":\"" + call_id +
                                                              "\",\"code\":\"" + digit +
                                                              "\",\"event\":\"call-dtmf\"}}")
            << phone->log();
    }
    // No event is the good outcome, so a passing run spends the whole 500ms here.
    EXPECT_FALSE(host->wait_output(is_digit_event, 500ms)) << "one event per key";
    // A single key such as b acts at once, while a command after a slash needs the newline. The
    // hang-up comes first, so the host sees the call finish.
    press("b/quit\n");
    EXPECT_TRUE(host->wait_output_line(
        "{\"call-event\":\"finished\",\"call-id\":\"" + call_id + "\"}", 10s));
    EXPECT_TRUE(phone->wait(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Codecs, BaresipDigits, testing::ValuesIn(phone_cases),
                         [](const testing::TestParamInfo<PhoneCase> &info) {
                             // The name becomes the test's suffix, as in
                             // EachKeyPressedReachesTheHost/Opus, so it must be unique and
                             // alphanumeric.
                             return std::string(info.param.name);
                         });
