// What a running stream does with what the network sends it: telephone-events, and packets
// that are broken, foreign or out of step.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <ortp/telephonyevents.h>

#include "tests/unit/media/media_fixture.h"
#include "tests/unit/media/tone.h"

using namespace std::chrono_literals;

namespace {

// A far end that writes RTP packets by hand, from a socket on 127.0.0.1.
class RawRtpPeer {
  public:
    explicit RawRtpPeer(int port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        local_port = ntohs(local.sin_port);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
    }
    ~RawRtpPeer() { close(fd); }

    // Waits for a packet from the stream: it runs and reads its socket from then on.
    bool wait_packet(std::chrono::milliseconds timeout) {
        pollfd readable{fd, POLLIN, 0};
        return poll(&readable, 1, static_cast<int>(timeout.count())) == 1;
    }

    // The next packet from the stream, whole; empty after `timeout`.
    std::vector<uint8_t> receive(std::chrono::milliseconds timeout) {
        std::vector<uint8_t> packet(2048);
        if (!wait_packet(timeout)) {
            return {};
        }
        const ssize_t length = recv(fd, packet.data(), packet.size(), 0);
        packet.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return packet;
    }

    void send_bytes(const std::vector<uint8_t> &bytes) {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    // One packet with the next sequence number; the timestamp then moves by `step`.
    void send(int payload_type, const std::vector<uint8_t> &payload, uint32_t step = 160,
              int version = 2) {
        std::vector<uint8_t> packet(12);
        packet[0] = static_cast<uint8_t>(version << 6);
        packet[1] = static_cast<uint8_t>(payload_type & 0x7f);
        const uint16_t seq = htons(sequence++);
        const uint32_t ts = htonl(timestamp);
        const uint32_t source = htonl(ssrc);
        std::memcpy(&packet[2], &seq, 2);
        std::memcpy(&packet[4], &ts, 4);
        std::memcpy(&packet[8], &source, 4);
        packet.insert(packet.end(), payload.begin(), payload.end());
        send_bytes(packet);
        timestamp += step;
    }

    int local_port = 0;
    uint16_t sequence = 1;
    uint32_t timestamp = 1000;
    uint32_t ssrc = 0x1234;

  private:
    int fd;
    sockaddr_in to{};
};

uint16_t rtp_sequence(const std::vector<uint8_t> &packet) {
    return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

uint32_t rtp_timestamp(const std::vector<uint8_t> &packet) {
    return static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7];
}

// 20 ms of a 1 kHz tone coded with `codec`, picking up where the last frame ended. A codec
// with state codes each frame once and in order.
std::vector<uint8_t> tone_frame(VORN_Codec *codec, size_t frame) {
    const std::vector<int16_t> samples = sine(1000, 8000, 160 * (frame + 1));
    std::vector<char> linear(320);
    std::memcpy(linear.data(), samples.data() + 160 * frame, 320);
    std::vector<char> coded(640);
    const int n = codec->encode(coded.data(), coded.size(), linear.data(), linear.size());
    return std::vector<uint8_t>(coded.begin(), coded.begin() + n);
}

// One call whose stream runs towards a raw far end that offered `payload` (named `encoding`
// in an rtpmap line when given); the call counts against `aor`.
struct RawFarEnd {
    explicit RawFarEnd(MediaDriver &media, int payload = 0, const std::string &aor = "",
                       const std::string &encoding = "")
        : call(media.make_call("call-1", aor)), rtp(&media.driver) {
        rtp.set_streaming_mode("sendrecv");
        const std::string offer = rtp.build_initial_sdp();
        const std::string number = std::to_string(payload);
        const std::string rtpmap =
            encoding.empty() ? "" : "a=rtpmap:" + number + " " + encoding + "\r\n";
        media.store_sdp("call-1",
                        "v=0\r\no=peer 5 5 IN IP4 127.0.0.1\r\ns=-\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP " +
                            number + " 101\r\n" + rtpmap);
        rtp.set_call(call.get());
        peer = std::make_unique<RawRtpPeer>(sdp_port(offer));
        char loopback[] = "127.0.0.1";
        rtp.set_remote_addr(loopback, peer->local_port);
        call->audio().record();
        rtp.audio_start();
    }
    ~RawFarEnd() { rtp.audio_stop(); }

    std::unique_ptr<VORN_Call> call;
    VORN_Driver_SIP_RTP rtp;
    std::unique_ptr<RawRtpPeer> peer;
};

}  // namespace

TEST(TelephoneEvents, ReachTheHostAsCallDtmf) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    MediaPair pair(media);
    pair.start(pair.a);
    // B's session only sends: its stream is not started.
    char loopback[] = "127.0.0.1";
    pair.b->set_remote_addr(loopback, sdp_port(pair.offer));
    const std::pair<char, const char *> digits[] = {{'5', "5"}, {'*', "*"}, {'D', "D"}, {'!', ""}};
    uint32_t timestamp = 0;
    for (const auto &[digit, code] : digits) {
        SCOPED_TRACE(digit);
        ASSERT_EQ(rtp_session_send_dtmf2(pair.b->session.get(), digit, timestamp, 480), 0);
        timestamp += 1000;
        std::optional<vorn_map> event = media.host.wait_event("call-dtmf", 5s);
        ASSERT_TRUE(event);
        vorn_map expected{{"event", "call-dtmf"}, {"call-id", "call-a"}};
        if (*code != '\0') {
            expected["code"] = code;
        }
        EXPECT_EQ(*event, expected);
    }
}

TEST(BrokenInput, LeavesTheStreamRunning) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}, "<time-jump-limit>200</time-jump-limit>"));
    RawFarEnd far(media);
    RawRtpPeer &peer = *far.peer;
    VORN_Codec *pcmu = media.driver.codec_table["PCMU/8000"];
    size_t frame = 0;
    auto play = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            peer.send(0, tone_frame(pcmu, frame++));
            std::this_thread::sleep_for(20ms);  // a real-time far end
        }
    };
    play(10);

    peer.send_bytes({0x80, 0x00, 0x00});                    // truncated header
    peer.send(0, std::vector<uint8_t>(160, 0xff), 160, 1);  // wrong version
    peer.send(0, {});                                       // no payload
    play(5);
    peer.send(77, std::vector<uint8_t>(160, 0x55));  // unknown: the library drops it
    peer.send(8, std::vector<uint8_t>(160, 0x55));   // known, but not this call's
    ASSERT_TRUE(media.host.wait_log("Payload has been set to '8'", 5s));
    play(5);
    ASSERT_TRUE(media.host.wait_log("Payload has been set to '0'", 5s));
    peer.timestamp += 8000 * 10;  // ten seconds ahead
    play(5);
    ASSERT_TRUE(media.host.wait_log("Timestamp jump detected. Resyncing", 5s));
    peer.ssrc = 0x9999;  // the far end restarts
    play(5);
    ASSERT_TRUE(media.host.wait_log("SSRC has changed", 5s));

    const size_t before = far.call->audio().recording().size();
    play(50);
    const std::vector<int16_t> heard = far.call->audio().recording();
    ASSERT_GT(heard.size(), before + 4000);
    EXPECT_EQ(dominant_frequency(std::vector<int16_t>(heard.end() - 4000, heard.end())), 1000);
}

TEST(BrokenCodec, ResultsOutsideTheBuffersAreDroppedWithAWarning) {
    CodecBase base(VORN_TEST_CODEC_BASE);  // its pcmu.so reports impossible counts
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    ASSERT_EQ(media.load_result, 0);
    RawFarEnd far(media);
    ASSERT_TRUE(
        media.host.wait_log("Codec encode returned -5 bytes for a 640 byte buffer; "
                            "frame dropped",
                            5s));
    far.peer->send(0, std::vector<uint8_t>(160, 0xff));
    ASSERT_TRUE(
        media.host.wait_log("Codec decode returned 740 bytes for a 640 byte buffer; "
                            "frame dropped",
                            5s));
    far.rtp.audio_stop();
    EXPECT_EQ(stats(&far.rtp).packet_sent, 0u);
    EXPECT_TRUE(far.call->audio().recording().empty());
}

// Packets held up in the network arrive together, all due at once: the stream takes what one
// decode can take each turn and leaves the rest for the next, so every sample reaches the host
// in order. Speex frames vary in size and are decoded a packet at a time, also in the turns of
// 10 ms packets that encode nothing.
TEST(PacketBurst, EverySampleReachesTheHostInOrder) {
    const struct {
        PayloadItem item;
        int payload;
        int packet_size;
        uint32_t step;  // RTP timestamp units per 20 ms frame
    } cases[] = {
        {{"pcmu", "8000"}, 0, 20, 160},
        {{"pcma", "8000"}, 8, 30, 160},
        {{"speex", "16000"}, 100, 20, 320},
        {{"speex", "16000"}, 100, 10, 320},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + " at " + std::to_string(c.packet_size) + " ms");
        MediaDriver media(rtp_config({c.item}));
        media.driver.aor_table["alice"].packet_size = c.packet_size;
        VORN_Codec *codec = media.driver.codec_table.begin()->second;
        RawFarEnd far(media, c.payload, "alice");
        ASSERT_TRUE(far.peer->wait_packet(5s));

        // What the host must hear: each frame decoded in turn, as the stream decodes them. On
        // a thread of its own, so that a codec with state starts afresh like the stream's.
        std::vector<std::vector<uint8_t>> frames;
        std::vector<int16_t> expected;
        std::thread([&] {
            for (size_t i = 0; i < 40; ++i) {
                frames.push_back(tone_frame(codec, i));
                std::vector<char> audio(640);
                const int d = codec->decode(audio.data(), audio.size(),
                                            reinterpret_cast<char *>(frames.back().data()),
                                            frames.back().size());
                const auto *samples = reinterpret_cast<const int16_t *>(audio.data());
                expected.insert(expected.end(), samples, samples + d / 2);
            }
        }).join();
        ASSERT_EQ(expected.size(), 40u * 160);

        // Frames 15 to 19 are held up and come with frame 20, 100 ms late.
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i == 20) {
                for (size_t held = 15; held < 20; ++held) {
                    far.peer->send(c.payload, frames[held], c.step);
                }
            }
            if (i < 15 || i >= 20) {
                far.peer->send(c.payload, frames[i], c.step);
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(wait_until(
            [&] { return far.call->audio().recording().size() >= expected.size(); }, 5s));
        std::this_thread::sleep_for(100ms);  // nothing more comes
        const std::vector<int16_t> heard = far.call->audio().recording();
        ASSERT_EQ(heard.size(), expected.size());
        const auto differ = std::mismatch(heard.begin(), heard.end(), expected.begin());
        EXPECT_EQ(differ.first, heard.end())
            << "first difference at sample " << differ.first - heard.begin();
    }
}

// The stream's packets carry the call's payload number, and their timestamps step by the audio
// of a packet at the payload's clock rate: G.722's 8000 although it codes 16 kHz audio, Opus's
// 48000 under the number the far end gave it.
TEST(StreamTimestamps, StepByThePacketsAudioAtThePayloadsClockRate) {
    const struct {
        PayloadItem item;
        int payload;
        const char *encoding;
        int packet_size;
        uint32_t step;
        size_t payload_bytes;  // 0: any
    } cases[] = {
        {{"pcmu", "8000"}, 0, "", 20, 160, 160},
        {{"g722", "8000"}, 9, "", 20, 160, 160},
        {{"g722", "8000"}, 9, "", 30, 240, 240},
        {{"opus", "48000"}, 120, "opus/48000/2", 20, 960, 0},
        {{"opus", "48000"}, 120, "opus/48000/2", 30, 1440, 0},
        {{"gsm", "8000"}, 3, "", 20, 160, 33},
        {{"g729", "8000"}, 18, "", 20, 160, 20},
        {{"speex", "16000"}, 100, "", 20, 320, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item.name + " at " + std::to_string(c.packet_size) + " ms");
        MediaDriver media(rtp_config({c.item}));
        media.driver.aor_table["alice"].packet_size = c.packet_size;
        RawFarEnd far(media, c.payload, "alice", c.encoding);
        std::vector<uint8_t> previous;
        for (int i = 0; i < 10; ++i) {
            const std::vector<uint8_t> packet = far.peer->receive(5s);
            ASSERT_GT(packet.size(), 12u);
            EXPECT_EQ(packet[1] & 0x7f, c.payload);
            if (c.payload_bytes != 0) {
                EXPECT_EQ(packet.size() - 12, c.payload_bytes);
            }
            if (!previous.empty()) {
                EXPECT_EQ(rtp_sequence(packet), static_cast<uint16_t>(rtp_sequence(previous) + 1));
                EXPECT_EQ(rtp_timestamp(packet) - rtp_timestamp(previous), c.step);
            }
            previous = packet;
        }
    }
}
