// Loading the configured payloads and their plug-ins, the payload number table, and the
// choice of a call's codec.
#include <gtest/gtest.h>

#include "tests/unit/media/media_fixture.h"

namespace {

// Level and prefix must match exactly, while `containing` may stand anywhere in the text. Left
// empty it is found at position 0 and adds no condition.
bool has_log_starting(vorn::CapturingHost &host, const std::string &level,
                      const std::string &prefix, const std::string &containing = "") {
    for (const vorn::LogLine &line : host.logs()) {
        if (line.level == level && line.text.starts_with(prefix) &&
            line.text.find(containing) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Keys come out in the map's own iteration order and are compared with an ordered list. PCMU/8000
// and SPEEX/16000 fit both alphabetical order and the order of the configuration.
std::vector<std::string> keys_of(const auto &map) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : map) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

// Five items give two payloads: the second is skipped for its "false", and the fourth, with an
// empty name, ends the reading, so the fifth is not reached although it is enabled.
TEST(PayloadLoading, TakesTheEnabledItemsInOrderUntilOneHasNoName) {
    MediaDriver media(rtp_config({{"pcmu", "8000"},
                                  {"pcma", "8000", "false"},
                                  {"speex", "16000"},
                                  {"", "8000"},
                                  {"pcma", "8000"}}));
    EXPECT_EQ(media.load_result, 0);
    const std::vector<std::string> expected = {"PCMU/8000", "SPEEX/16000"};
    EXPECT_EQ(media.driver.payload_list, expected);
    EXPECT_EQ(keys_of(media.driver.codec_table), expected);
    EXPECT_EQ(keys_of(media.driver.plugin_handles), expected);
    EXPECT_TRUE(media.host.has_log("Adding payload 'PCMU/8000'", "info"));
    EXPECT_TRUE(media.host.has_log("Adding payload 'SPEEX/16000'", "info"));
    // PCMA/8000 is configured twice, once disabled and once behind the nameless item, so this
    // check fails if either rule is broken.
    EXPECT_FALSE(media.host.has_log("Adding payload 'PCMA/8000'"));
}

// The key keeps the rate's text while the bitrate is its decimal value: "08000" gives PCMU/08000
// and 8000. Read as octal, the number would stop before the 8 and come out as 0.
TEST(PayloadLoading, FormsTheKeyFromTheNameInCapitalsAndTheRateAsWritten) {
    struct Case {
        std::string name, rate, key;
        unsigned long bitrate;
    } cases[] = {
        {"pcma", "8000", "PCMA/8000", 8000},
        {"PCMU", "08000", "PCMU/08000", 8000},  // loaded, but no payload number knows it
        {"Speex", "16000", "SPEEX/16000", 16000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        MediaDriver media(rtp_config({{c.name, c.rate}}));
        ASSERT_EQ(media.load_result, 0);
        ASSERT_EQ(media.driver.payload_list, std::vector<std::string>{c.key});
        // Without this stop, operator[] below would insert a null codec for a missing key, and the
        // call through it would crash the test.
        ASSERT_EQ(media.driver.codec_table.count(c.key), 1u);
        EXPECT_EQ(media.driver.codec_table[c.key]->get_bitrate(), c.bitrate);
    }
}

TEST(PayloadLoading, SucceedsWithNoEnabledItem) {
    // "TRUE" does not enable an item, since the value is compared with its case. A list that
    // yields no payload still counts as success.
    MediaDriver media(rtp_config({{"pcmu", "8000", "TRUE"}}));
    EXPECT_EQ(media.load_result, 0);
    EXPECT_TRUE(media.driver.payload_list.empty());
    EXPECT_TRUE(media.driver.codec_table.empty());
}

// The failing item stands first, so a loader that merely skipped it would go on to log and keep
// PCMU/8000.
TEST(PayloadLoading, FailsAtAPluginThatCannotBeOpenedAndReadsNoFurther) {
    MediaDriver media(rtp_config({{"nosuch", "8000"}, {"pcmu", "8000"}}));
    EXPECT_EQ(media.load_result, -1);
    EXPECT_TRUE(has_log_starting(media.host, "error", "Error on playback codec: ", "nosuch.so"));
    EXPECT_FALSE(media.host.has_log("Adding payload 'PCMU/8000'"));
    EXPECT_TRUE(media.driver.codec_table.empty());
}

TEST(PayloadLoading, FailsAtAPluginWithoutFactory) {
    // Declared before the driver because MediaDriver loads the plug-ins in its constructor; the
    // codec folder must be switched by then.
    CodecBase base(VORN_TEST_CODEC_BASE);
    MediaDriver media(rtp_config({{"nofactory", "8000"}}));
    EXPECT_EQ(media.load_result, -1);
    EXPECT_TRUE(has_log_starting(media.host, "error", "Error on playback codec: ", "codec_create"));
    EXPECT_TRUE(media.driver.codec_table.empty());
}

TEST(PayloadNumbers, MapTheFixedTableBothWays) {
    // No payload is configured: the number table answers without any codec loaded.
    MediaDriver media(rtp_config({}));
    VORN_Driver_SIP &driver = media.driver;
    const std::pair<int, std::string> table[] = {
        {0, "PCMU/8000"},        {8, "PCMA/8000"},         {98, "ILBC/8000"}, {100, "SPEEX/16000"},
        {105, "SPEEX-FEC/8000"}, {106, "SPEEX-FEC/16000"}, {9, "G722/8000"},  {3, "GSM/8000"},
        {18, "G729/8000"},       {111, "OPUS/48000"},
    };
    for (const auto &[number, key] : table) {
        EXPECT_EQ(driver.get_number2payload(number), key);
        EXPECT_EQ(driver.get_payload2number(key), number);
    }
    // Letter case does not matter in a lookup, but the rate is matched as text, so PCMU/08000
    // below has no number.
    EXPECT_EQ(driver.get_payload2number("pcmu/8000"), 0);
    EXPECT_EQ(driver.get_payload2number("Speex-Fec/16000"), 106);
    for (const char *unknown : {"PCMU/16000", "PCMU/08000", "PCMU", "", "telephone-event/8000"}) {
        EXPECT_EQ(driver.get_payload2number(unknown), -1) << unknown;
    }
    // RTP payload types have seven bits, so -1 and 128 lie just outside the range 0 to 127; the
    // others are inside it but have no entry.
    for (int unknown : {-1, 1, 13, 101, 127, 128}) {
        EXPECT_EQ(driver.get_number2payload(unknown), "") << unknown;
    }
}

TEST(CallCodec, IsTheLoadedCodecOfThePayloadForBothDirections) {
    // PCMU is loaded too, and first, so a choice that ignored the number 8 would be noticed.
    MediaDriver media(rtp_config({{"pcmu", "8000"}, {"pcma", "8000"}}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    // The session must exist before load_codecs, because the payload number is set on it for both
    // directions.
    rtp.create_rtp_session();
    rtp.payload = 8;
    ASSERT_EQ(rtp.load_codecs(), 0);
    EXPECT_EQ(rtp.send_codec, media.driver.codec_table["PCMA/8000"]);
    EXPECT_EQ(rtp.recv_codec, rtp.send_codec);
    EXPECT_EQ(rtp_session_get_send_payload_type(rtp.session.get()), 8);
    EXPECT_EQ(rtp_session_get_recv_payload_type(rtp.session.get()), 8);
    EXPECT_TRUE(media.host.has_log("Send codec = PCMA/8000", "info"));
    EXPECT_TRUE(media.host.has_log("Recv codec = PCMA/8000", "info"));
}

TEST(CallCodec, FailsForAPayloadWithoutLoadedCodec) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    // -1 names no payload, while 8 and 100 are in the number table as PCMA/8000 and SPEEX/16000
    // but have no codec loaded here.
    for (int payload : {-1, 8, 100}) {
        VORN_Driver_SIP_RTP rtp(&media.driver);
        rtp.create_rtp_session();
        rtp.payload = payload;
        EXPECT_EQ(rtp.load_codecs(), -1);
        EXPECT_EQ(rtp.send_codec, nullptr);
        EXPECT_TRUE(media.host.has_log("Cannot use payload " + std::to_string(payload), "error"));
    }
}

// A number that the remote SDP gave Opus: the stream codes with Opus under that number, and the
// session's profile learns it with Opus's clock rate.
TEST(CallCodec, FollowsTheNumberTheStoredSdpGaveOpus) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}, {"opus", "48000"}}));
    auto call = media.make_call("call-1");
    // Stored before set_call, which takes the payload from this SDP. 120 stands ahead of 0 in the
    // media line, and both codecs are loaded, so 120 is expected.
    media.store_sdp("call-1",
                    "v=0\r\no=peer 5 5 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                    "t=0 0\r\nm=audio 4000 RTP/AVP 120 0\r\na=rtpmap:120 opus/48000/2\r\n");
    VORN_Driver_SIP_RTP rtp(&media.driver);
    rtp.create_rtp_session();
    rtp.set_call(call.get());
    ASSERT_EQ(rtp.payload, 120);
    ASSERT_EQ(rtp.load_codecs(), 0);
    EXPECT_EQ(rtp.send_codec, media.driver.codec_table["OPUS/48000"]);
    EXPECT_TRUE(media.host.has_log("Send codec = OPUS/48000", "info"));
    EXPECT_EQ(rtp_session_get_send_payload_type(rtp.session.get()), 120);
    const PayloadType *type = rtp_profile_get_payload(rtp.profile.get(), 120);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->clock_rate, 48000);
    EXPECT_EQ(rtp_profile_get_payload(rtp.profile.get(), 111), nullptr);  // not this call's
}
