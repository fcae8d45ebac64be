// SDP access: the first SDP body of a message, its audio media and connection.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// Wraps SDP bodies in MESSAGE requests and checks which body get_sdp_info picks, then which media
// and connection the audio helpers read from it. The template puts a video section ahead of the
// audio one and gives the session and the video different c= addresses, so a helper that takes the
// wrong section shows up in the result. It is not a usable body until with_audio_connection has
// replaced its {audio-c} mark. Both tests call prepare_osip before the first message is parsed.
const char *const offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.10\r\nt=0 0\r\n"
    "m=video 5000 RTP/AVP 96\r\nc=IN IP4 127.0.0.11\r\n"
    "m=audio 4000 RTP/AVP 0 101\r\n{audio-c}a=rtpmap:0 PCMU/8000\r\n";

// An empty content_type leaves the header out altogether. Content-Length is counted from the body,
// so the two agree even for the odd bodies. A message that fails to parse is recorded as a failure
// with its text, but the pointer is still returned.
MessagePtr message_with(const std::string &content_type, const std::string &body) {
    std::string text =
        "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: sdp\r\n"
        "CSeq: 1 MESSAGE\r\n";
    if (!content_type.empty()) {
        text += "Content-Type: " + content_type + "\r\n";
    }
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    MessagePtr parsed = parse_message(text);
    EXPECT_TRUE(parsed) << text;
    return parsed;
}

// The 9 is the length of "{audio-c}". An empty line just removes the mark, which leaves the audio
// section without a c= line of its own.
std::string with_audio_connection(const char *line) {
    std::string text = offer;
    text.replace(text.find("{audio-c}"), 9, line);
    return text;
}

using sipua::SdpPtr;

}  // namespace

TEST(SdpAccess, FindsTheFirstSdpBody) {
    prepare_osip();
    const std::string sdp = with_audio_connection("");
    // The text part comes first, so the SDP is found only by looking past it.
    const std::string multipart =
        "--b\r\nContent-Type: text/plain\r\n\r\nnot sdp\r\n"
        "--b\r\nContent-Type: application/sdp\r\n\r\n" +
        sdp + "\r\n--b--\r\n";
    const struct {
        const char *what;
        std::string content_type;
        std::string body;
        bool found;
    } cases[] = {
        {"application/sdp", "application/sdp", sdp, true},
        {"type in capitals", "Application/SDP", sdp, true},
        {"inside multipart", "multipart/mixed;boundary=b", multipart, true},
        {"no Content-Type", "", sdp, false},
        {"other type", "text/plain", sdp, false},
        {"not parsable", "application/sdp", "garbage", false},
        // osip's parser reads past the end of these; the sanitizer build sees it.
        {"last media line without formats, lone LF", "application/sdp",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP\n", true},
        {"last media line without formats, lone CR", "application/sdp",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP\r", true},
    };
    for (const auto &c : cases) {
        MessagePtr message = message_with(c.content_type, c.body);
        SdpPtr parsed(sipua::get_sdp_info(message.get()));
        EXPECT_EQ(parsed != nullptr, c.found) << c.what;
    }
    EXPECT_EQ(sipua::get_sdp_info(nullptr), nullptr);
}

TEST(SdpAccess, AudioConnectionIsTheMediaLevelOneElseTheSessionOne) {
    prepare_osip();
    const struct {
        const char *media_line;
        const char *address;
    } cases[] = {
        {"c=IN IP4 127.0.0.12\r\n", "127.0.0.12"},
        {"", "127.0.0.10"},
    };
    for (const auto &c : cases) {
        MessagePtr message = message_with("application/sdp", with_audio_connection(c.media_line));
        SdpPtr sdp(sipua::get_sdp_info(message.get()));
        ASSERT_TRUE(sdp);
        sdp_media_t *audio = sipua::get_audio_media(sdp.get());
        ASSERT_NE(audio, nullptr);
        // Port 4000 tells the audio section from the video one before it, which has 5000.
        EXPECT_STREQ(audio->m_port, "4000");
        sdp_connection_t *connection = sipua::get_audio_connection(sdp.get());
        ASSERT_NE(connection, nullptr);
        EXPECT_STREQ(connection->c_addr, c.address);
    }

    // This body has neither an audio section nor a c= line, so both lookups must give null.
    const std::string video_only =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=video 5000 RTP/AVP 96\r\n";
    MessagePtr message = message_with("application/sdp", video_only);
    SdpPtr sdp(sipua::get_sdp_info(message.get()));
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sipua::get_audio_media(sdp.get()), nullptr);
    EXPECT_EQ(sipua::get_audio_connection(sdp.get()), nullptr);
}
