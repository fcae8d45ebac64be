// Two vorn-host processes with the SIP driver on loopback: host A places a call to the agent
// host B serves; B answers with its 1 kHz tone and A records the call. A holds and resumes the
// call: both hosts see their events, the re-INVITEs and their answers carry the direction
// attributes and new ports, A sends no RTP while held, and A's recording holds the tone. With
// G.711 and with G.729 (which no packaged phone here speaks). How calls end between them: a
// hang-up right after the answer from either side, and quit with calls up.
#include <fstream>
#include <regex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/fixtures/host_process.h"
#include "tests/fixtures/loopback_capture.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/tone_analysis.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::LoopbackCapture;
using sip_test::UdpDatagram;

struct CodecCase {
    const char *name;
    const char *payload;  // both hosts load only it
    const char *codec;    // the key of the codec the streams pick
};

void PrintTo(const CodecCase &c, std::ostream *out) {
    *out << c.name;
}

const CodecCase codec_cases[] = {
    {"Pcmu", "pcmu", "PCMU/8000"},
    {"G729", "g729", "G729/8000"},
};

std::string call_event(const std::string &name, const std::string &call_id) {
    return "{\"call-event\":\"" + name + "\",\"call-id\":\"" + call_id + "\"}";
}

// The call events of a host so far, for one call.
std::vector<std::string> events_of(HostProcess &host, const std::string &call_id) {
    std::vector<std::string> events;
    for (const std::string &line : host.output_lines()) {
        if (line.rfind("{\"call-event\":", 0) == 0 && line.find(call_id) != std::string::npos) {
            events.push_back(line);
        }
    }
    return events;
}

bool is_rtp(const UdpDatagram &datagram) {
    return datagram.payload.size() > 12 && (static_cast<uint8_t>(datagram.payload[0]) >> 6) == 2;
}

// One SDP offer or answer on the wire: where it was in the capture, its media port and its
// direction attribute.
struct Offer {
    size_t index;
    int port;
    std::string direction;
};

// The SDP bodies of the SIP messages sent from `sip_port` whose first line matches `start`,
// in the order they crossed, each once (retransmissions left out).
std::vector<Offer> offers(const std::vector<UdpDatagram> &all, int sip_port,
                          const std::regex &start) {
    static const std::regex media("\r\nm=audio ([0-9]+) ");
    static const std::regex direction("\r\na=(sendrecv|sendonly|recvonly|inactive)\r\n");
    std::vector<Offer> found;
    std::vector<std::string> seen;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string &text = all[i].payload;
        std::smatch port_match, direction_match;
        if (all[i].source_port != sip_port || !std::regex_search(text, start) ||
            !std::regex_search(text, port_match, media) ||
            std::find(seen.begin(), seen.end(), text) != seen.end()) {
            continue;
        }
        seen.push_back(text);
        std::regex_search(text, direction_match, direction);
        found.push_back(
            {i, std::stoi(port_match[1]), direction_match.empty() ? "" : direction_match[1].str()});
    }
    return found;
}

// Two hosts, A and B, each the other's one agent; with the payload of the test's case, PCMU
// for a test without cases.
template <typename Base>
class TwoHosts : public Base {
  protected:
    // A host on `port` whose one agent, `peer`, is the other host at 127.0.0.1:`peer_port`;
    // `host_section` is its <host> section.
    std::unique_ptr<HostProcess> start_host(const std::string &name, int port,
                                            const std::string &peer, int peer_port,
                                            const std::string &host_section) {
        const std::string config = folder.file(name + ".xml");
        std::ofstream(config) << "<config><sip><ip>127.0.0.1</ip><port>" << port
                              << "</port><rtp><payloads><item><name>" << payload()
                              << "</name><enabled>true</enabled><rate>8000</rate></item>"
                              << "</payloads></rtp></sip><agents><item><enabled>true</enabled>"
                              << "<username>" << peer << "</username><auth-mode>trusted"
                              << "</auth-mode><link-mode>friend</link-mode><ip>127.0.0.1</ip>"
                              << "<port>" << peer_port << "</port></item></agents><registry>"
                              << "<file>" << folder.file(name + "-registry.xml")
                              << "</file></registry><host>" << host_section << "</host></config>\n";
        auto host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        EXPECT_TRUE(
            host->wait_log("info: SIP server started on port '" + std::to_string(port) + "'", 10s));
        return host;
    }

    // Waits until `count` RTP packets have been sent to `port` (bounded); without a capture it
    // waits a while instead, so that the audio has run.
    void wait_for_audio(LoopbackCapture &wire, int port, size_t count) {
        if (!wire.available()) {
            std::this_thread::sleep_for(2s);
            return;
        }
        EXPECT_TRUE(sip_test::wait_until(
            [&] {
                const auto to_port = sip_test::sent_to(wire.datagrams(), port);
                return static_cast<size_t>(std::count_if(to_port.begin(), to_port.end(), is_rtp)) >=
                       count;
            },
            20s))
            << "RTP to port " << port;
    }

    const char *payload() {
        if constexpr (std::is_same_v<Base, testing::TestWithParam<CodecCase>>) {
            return this->GetParam().payload;
        } else {
            return "pcmu";
        }
    }

    const sip_test::TempFolder folder{"vorn-calls-hosts"};
    const int port_a = free_udp_port();
    const int port_b = free_udp_port();
};

using HostsCall = TwoHosts<testing::TestWithParam<CodecCase>>;
using HostsEnding = TwoHosts<testing::Test>;

// The call id that the answer to "call" gives, empty when there is none.
std::string placed_call(HostProcess &host, const std::string &line) {
    const std::string placed = host.answer(line).value_or("");
    const std::string key = "\"call-id\":\"";
    const size_t at = placed.find(key);
    return at == std::string::npos
               ? ""
               : placed.substr(at + key.size(),
                               placed.find('"', at + key.size()) - at - key.size());
}

}  // namespace

TEST_P(HostsCall, ToneRecordedThroughHoldAndResume) {
    const CodecCase &c = GetParam();
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    LoopbackCapture wire({port_a, port_b});
    auto b = start_host("b", port_b, "a", port_a, "<incoming><action>tone</action></incoming>");
    auto a = start_host(
        "a", port_a, "b", port_b,
        "<outgoing><action>record</action><folder>" + folder.path + "</folder></outgoing>");

    const std::string call_id = placed_call(*a, "call from=a to=b@127.0.0.1");
    ASSERT_FALSE(call_id.empty());
    ASSERT_TRUE(a->wait_output_line(call_event("answered", call_id), 10s));
    ASSERT_TRUE(b->wait_output_line(call_event("answered", call_id), 10s));
    EXPECT_TRUE(a->wait_log("info: Send codec = " + std::string(c.codec), 10s));
    // A's first offer: its port gets B's tone.
    const std::regex invite("^INVITE ");
    int first_port = 0;
    if (wire.available()) {
        ASSERT_TRUE(sip_test::wait_until(
            [&] { return !offers(wire.datagrams(), port_a, invite).empty(); }, 10s));
        first_port = offers(wire.datagrams(), port_a, invite)[0].port;
    }
    wait_for_audio(wire, first_port, 100);

    EXPECT_EQ(a->answer("hold call-id=" + call_id), R"({"op":"hold","result":{"_command":"ok"}})");
    EXPECT_TRUE(a->wait_output_line(call_event("localhold", call_id), 10s));
    EXPECT_TRUE(b->wait_output_line(call_event("remotehold", call_id), 10s));
    // Held for a while, so that RTP from A would show.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(a->answer("resume call-id=" + call_id),
              R"({"op":"resume","result":{"_command":"ok"}})");
    EXPECT_TRUE(a->wait_output_line(call_event("resumed", call_id), 10s));
    EXPECT_TRUE(b->wait_output_line(call_event("resumed", call_id), 10s));

    int resumed_port = 0;
    if (wire.available()) {
        ASSERT_TRUE(sip_test::wait_until(
            [&] { return offers(wire.datagrams(), port_a, invite).size() >= 3; }, 10s));
        resumed_port = offers(wire.datagrams(), port_a, invite)[2].port;
    }
    wait_for_audio(wire, resumed_port, 50);
    EXPECT_EQ(a->answer("hangup call-id=" + call_id),
              R"({"op":"hangup","result":{"_command":"ok"}})");
    EXPECT_TRUE(a->wait_output_line(call_event("finished", call_id), 10s));
    EXPECT_TRUE(b->wait_output_line(call_event("finished", call_id), 10s));
    ASSERT_TRUE(a->wait_log("Recording of call '" + call_id + "' kept", 10s));

    EXPECT_EQ(
        events_of(*a, call_id),
        (std::vector<std::string>{call_event("start", call_id), call_event("answered", call_id),
                                  call_event("localhold", call_id), call_event("resumed", call_id),
                                  call_event("finished", call_id)}));
    EXPECT_EQ(
        events_of(*b, call_id),
        (std::vector<std::string>{call_event("start", call_id), call_event("answered", call_id),
                                  call_event("remotehold", call_id), call_event("resumed", call_id),
                                  call_event("finished", call_id)}));

    // The recording is named after the call id, which A chose: letters, digits and '-'.
    const sip_test::Audio recorded = sip_test::read_pcm_wav(folder.file(call_id + ".wav"));
    ASSERT_EQ(recorded.rate, 8000);
    const sip_test::ToneFinding tone = sip_test::find_tone(recorded);
    EXPECT_GE(tone.loud_samples, 8000u) << "a second of tone at least";
    EXPECT_EQ(tone.frequency, 1000);
    EXPECT_GT(tone.share, 0.8);

    if (!wire.available()) {
        GTEST_SKIP() << "no packet capture here: the offers and the RTP are not seen";
    }
    const auto datagrams = wire.datagrams();
    // A's offers: the call's, the hold's, the resume's, each on a port of its own.
    const std::vector<Offer> from_a = offers(datagrams, port_a, invite);
    ASSERT_EQ(from_a.size(), 3u);
    EXPECT_EQ(from_a[0].direction, "sendrecv");
    EXPECT_EQ(from_a[1].direction, "sendonly");
    EXPECT_EQ(from_a[2].direction, "sendrecv");
    EXPECT_NE(from_a[1].port, from_a[0].port);
    EXPECT_NE(from_a[2].port, from_a[1].port);
    EXPECT_NE(from_a[2].port, from_a[0].port);
    // B's answers: to the call, to the hold, to the resume, each on a new port too.
    const std::vector<Offer> from_b = offers(datagrams, port_b, std::regex("^SIP/2.0 200 "));
    ASSERT_EQ(from_b.size(), 3u);
    EXPECT_EQ(from_b[0].direction, "sendrecv");
    EXPECT_EQ(from_b[1].direction, "recvonly");
    EXPECT_EQ(from_b[2].direction, "sendrecv");
    EXPECT_NE(from_b[1].port, from_b[0].port);
    EXPECT_NE(from_b[2].port, from_b[1].port);

    // While held (from the hold's re-INVITE to the resume's), no RTP left any of A's ports.
    size_t from_a_held = 0, from_a_before = 0, to_a_before = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const UdpDatagram &d = datagrams[i];
        if (!is_rtp(d)) {
            continue;
        }
        const bool a_port = d.source_port == from_a[0].port || d.source_port == from_a[1].port ||
                            d.source_port == from_a[2].port;
        from_a_held += a_port && i > from_a[1].index && i < from_a[2].index;
        from_a_before += a_port && i < from_a[1].index;
        to_a_before += d.destination_port == from_a[0].port && i < from_a[1].index;
    }
    EXPECT_EQ(from_a_held, 0u);
    EXPECT_GT(from_a_before, 0u) << "A's RTP (its silence) shows before the hold";
    EXPECT_GE(to_a_before, 100u) << "B's tone reached A before the hold";
}

TEST_F(HostsEnding, AHangUpRightAfterTheAnswerEndsTheCallOnBothSides) {
    auto b = start_host("b", port_b, "a", port_a, "<incoming><action>none</action></incoming>");
    auto a = start_host("a", port_a, "b", port_b, "");
    // A round each way: the caller's BYE right after its ACK, the callee's right after the ACK
    // reached it.
    for (int round = 0; round < 10; ++round) {
        const bool caller_ends = round % 2 == 0;
        const std::string call_id = placed_call(*a, "call from=a to=b@127.0.0.1");
        ASSERT_FALSE(call_id.empty()) << round;
        ASSERT_TRUE(b->wait_output_line(call_event("start", call_id), 10s)) << round;
        EXPECT_EQ(b->answer("answer call-id=" + call_id),
                  R"({"op":"answer","result":{"_command":"ok"}})")
            << round;
        HostProcess &ender = caller_ends ? *a : *b;
        ASSERT_TRUE(ender.wait_output_line(call_event("answered", call_id), 10s)) << round;
        EXPECT_EQ(ender.answer("hangup call-id=" + call_id),
                  R"({"op":"hangup","result":{"_command":"ok"}})")
            << round;
        for (HostProcess *host : {a.get(), b.get()}) {
            EXPECT_TRUE(host->wait_output_line(call_event("finished", call_id), 10s)) << round;
            EXPECT_EQ(host->answer("calls"), R"({"op":"calls","result":[]})") << round;
        }
    }
}

TEST_F(HostsEnding, QuitEndsTheLiveCallsOnTheWire) {
    auto b = start_host("b", port_b, "a", port_a, "<incoming><action>none</action></incoming>");
    auto a = start_host("a", port_a, "b", port_b, "");
    const std::string answered = placed_call(*a, "call from=a to=b@127.0.0.1");
    ASSERT_FALSE(answered.empty());
    ASSERT_TRUE(b->wait_output_line(call_event("start", answered), 10s));
    EXPECT_EQ(b->answer("answer call-id=" + answered),
              R"({"op":"answer","result":{"_command":"ok"}})");
    ASSERT_TRUE(a->wait_output_line(call_event("answered", answered), 10s));
    const std::string waiting = placed_call(*a, "call from=a to=b@127.0.0.1");
    ASSERT_FALSE(waiting.empty());
    ASSERT_TRUE(b->wait_output_line(call_event("start", waiting), 10s));

    // B quits with one call up and one it has not answered: the first gets its BYE, the
    // second is refused ("service", 503).
    b->command("quit");
    EXPECT_EQ(b->wait_exit(20s), 0);
    EXPECT_TRUE(a->wait_output_line(call_event("finished", answered), 10s));
    EXPECT_TRUE(a->wait_output_line(call_event("failed", waiting), 10s));

    // A quits with a call up: B, started again, gets its BYE.
    b = start_host("b", port_b, "a", port_a, "<incoming><action>echo</action></incoming>");
    const std::string last = placed_call(*a, "call from=a to=b@127.0.0.1");
    ASSERT_FALSE(last.empty());
    ASSERT_TRUE(b->wait_output_line(call_event("answered", last), 10s));
    a->command("quit");
    EXPECT_EQ(a->wait_exit(20s), 0);
    EXPECT_TRUE(b->wait_output_line(call_event("finished", last), 10s));
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostsCall, testing::ValuesIn(codec_cases),
                         [](const testing::TestParamInfo<CodecCase> &info) {
                             return std::string(info.param.name);
                         });
