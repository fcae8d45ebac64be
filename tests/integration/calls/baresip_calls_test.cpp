// baresip as a real phone of vorn-host, one codec at a time: it registers (digest, a
// friend-linked agent), calls the host's echo and hears its own tone back at its frequency;
// then the host calls it with its 1 kHz tone, it answers on its own, and hears that. Its
// sndfile module keeps what it decoded from each call.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/baresip_phone.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/tone_analysis.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::BaresipPhone;
using sip_test::free_udp_port;
using sip_test::HostProcess;

const char phone_ip[] = "127.0.0.2";
// What the phone plays: not the host's own tone, so that only an echo gives it back.
constexpr double phone_tone = 600;
constexpr double host_tone = 1000;

struct PhoneCodec {
    const char *name;
    const char *payload;  // what vorn-host loads
    const char *rate;     // its clock rate in the configuration
    const char *module;   // baresip's codec module
    int audio_rate;       // the rate and channels baresip's source file must have for it
    int channels;
    const char *codec;  // the key of the codec the host's stream picks
};

void PrintTo(const PhoneCodec &c, std::ostream *out) {
    *out << c.name;
}

const PhoneCodec phone_codecs[] = {
    {"Pcmu", "pcmu", "8000", "g711.so", 8000, 1, "PCMU/8000"},
    // 16 kHz audio on an 8000 clock.
    {"G722", "g722", "8000", "g722.so", 16000, 1, "G722/8000"},
    {"Opus", "opus", "48000", "opus.so", 48000, 2, "OPUS/48000"},
    {"Gsm", "gsm", "8000", "gsm.so", 8000, 1, "GSM/8000"},
};

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

class BaresipCalls : public testing::TestWithParam<PhoneCodec> {
  protected:
    void SetUp() override {
        if (!sip_test::baresip_installed()) {
            GTEST_SKIP() << "baresip is not installed";
        }
        const PhoneCodec &c = GetParam();
        if (!std::filesystem::exists(std::string("/usr/lib/baresip/modules/") + c.module)) {
            GTEST_SKIP() << "baresip has no " << c.module;
        }
        ASSERT_NE(driver_port, 0);
        ASSERT_NE(phone_port, 0);
        const std::string config = folder.file("host.xml");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                              << "</port><realm>vorn</realm><rtp><payloads><item><name>"
                              << c.payload << "</name><enabled>true</enabled><rate>" << c.rate
                              << "</rate></item></payloads></rtp></sip><agents><item><enabled>"
                              << "true</enabled><username>phone</username><password>" << password
                              << "</password><auth-mode>register</auth-mode><link-mode>friend"
                              << "</link-mode></item></agents><registry><file>"
                              << folder.file("registry.xml") << "</file></registry><host>"
                              << "<incoming><action>echo</action></incoming><outgoing><action>"
                              << "tone</action></outgoing></host></config>\n";
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));

        std::filesystem::create_directories(folder.file("decoded"));
        const std::string source = folder.file("tone.wav");
        ASSERT_TRUE(sip_test::write_tone_wav(source, phone_tone, c.audio_rate, c.channels, 60));
        const std::string aor = "<sip:phone@127.0.0.1:" + std::to_string(driver_port) + ">";
        phone = std::make_unique<BaresipPhone>(
            folder.path,
            sip_test::BaresipSettings{
                .address = phone_ip,
                .port = phone_port,
                .modules = std::string("module\t") + c.module +
                           "\nmodule\taufile.so\nmodule\tsndfile.so\n",
                .source = "aufile," + source,
                .extra = "snd_path\t" + folder.file("decoded") + "\n",
                .accounts = aor + ";auth_pass=" + password + ";regint=60;answermode=auto\n"});
        ASSERT_TRUE(phone->started());
        ASSERT_TRUE(host->wait_log("' in aor 'phone' [exp: 60]", 10s)) << phone->log();
    }

    // What the phone decoded in its calls so far, one file a call, oldest first (their names
    // hold the time the call started).
    std::vector<std::string> decoded() {
        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(folder.file("decoded"))) {
            const std::string name = entry.path().filename();
            if (name.size() > 8 && name.substr(name.size() - 8) == "-dec.wav") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // The tone of the `index`th call's decoded audio, once the phone has written it.
    sip_test::ToneFinding heard(size_t index) {
        EXPECT_TRUE(sip_test::wait_until(
            [&] {
                const auto files = decoded();
                return files.size() > index && std::filesystem::file_size(files[index]) > 44;
            },
            10s))
            << phone->log();
        const auto files = decoded();
        return files.size() > index ? sip_test::find_tone(sip_test::read_pcm_wav(files[index]))
                                    : sip_test::ToneFinding{};
    }

    const sip_test::TempFolder folder{"vorn-calls-baresip"};
    const std::string password = "pw-" + std::to_string(getpid()) + "-baresip";
    const int driver_port = free_udp_port();
    const int phone_port = free_udp_port(phone_ip);
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<BaresipPhone> phone;
};

bool is_call_event(const std::string &name, const std::string &line) {
    return line.rfind("{\"call-event\":\"" + name + "\"", 0) == 0;
}

}  // namespace

TEST_P(BaresipCalls, HearsItselfFromTheEchoAndTheHostsToneWhenCalled) {
    const PhoneCodec &c = GetParam();
    // The phone calls the echo.
    ASSERT_TRUE(phone->press("/dial sip:9000@127.0.0.1:" + std::to_string(driver_port) + "\n"));
    const auto answered = host->wait_output(
        [](const std::string &line) { return is_call_event("answered", line); }, 10s);
    ASSERT_TRUE(answered) << phone->log();
    const std::string echo_call = sip_test::json_value(*answered, "call-id");
    EXPECT_TRUE(host->wait_log("info: Send codec = " + std::string(c.codec), 10s));
    // A few seconds of audio each way.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(phone->press("b"));
    EXPECT_TRUE(host->wait_output_line(call_event("finished", echo_call), 10s));
    const sip_test::ToneFinding echo = heard(0);
    EXPECT_GE(echo.loud_samples, static_cast<size_t>(c.audio_rate)) << "a second at least";
    EXPECT_EQ(echo.frequency, phone_tone);
    EXPECT_GT(echo.share, 0.7);

    // The host calls the phone, which answers on its own.
    host->command("call from=9000 to=phone@127.0.0.1");
    const auto placed = host->wait_output(
        [](const std::string &line) { return line.rfind("{\"op\":\"call\"", 0) == 0; }, 10s);
    ASSERT_TRUE(placed);
    const std::string host_call = sip_test::json_value(*placed, "call-id");
    ASSERT_FALSE(host_call.empty()) << *placed;
    ASSERT_TRUE(host->wait_output_line(call_event("answered", host_call), 10s)) << phone->log();
    std::this_thread::sleep_for(3s);
    host->command("hangup call-id=" + host_call);
    EXPECT_TRUE(host->wait_output_line(call_event("finished", host_call), 10s));
    const sip_test::ToneFinding tone = heard(1);
    EXPECT_GE(tone.loud_samples, static_cast<size_t>(c.audio_rate)) << "a second at least";
    EXPECT_EQ(tone.frequency, host_tone);
    EXPECT_GT(tone.share, 0.7);
}

INSTANTIATE_TEST_SUITE_P(Codecs, BaresipCalls, testing::ValuesIn(phone_codecs),
                         [](const testing::TestParamInfo<PhoneCodec> &info) {
                             return std::string(info.param.name);
                         });
