// SDP offers and answers, byte for byte. The session id and the port vary from one build to
// the next: the texts compared here carry ID and PORT in their place.
#include <gtest/gtest.h>

#include <regex>

#include "media/payload_numbers.h"
#include "tests/unit/media/media_fixture.h"

namespace {

// Just the origin line with user name - and the audio port are replaced: o=- 71 71 IN becomes o=-
// ID ID IN, and m=audio 24010 RTP/AVP 0 becomes m=audio PORT RTP/AVP 0. The rest stays as built,
// and an empty text stays empty, which the cases without an answer rely on.
std::string normalised(const std::string &sdp) {
    std::string text = std::regex_replace(sdp, std::regex("o=- \\d+ \\d+ "), "o=- ID ID ");
    return std::regex_replace(text, std::regex("m=audio \\d+ "), "m=audio PORT ");
}

// SDP text from lines written without their CR LF.
std::string sdp(std::initializer_list<const char *> lines) {
    std::string text;
    for (const char *line : lines) {
        text += std::string(line) + "\r\n";
    }
    return text;
}

// An offer from 127.0.0.2: the session lines, then `media` lines.
std::string offer(std::initializer_list<const char *> media) {
    std::string text =
        sdp({"v=0", "o=peer 5 5 IN IP4 127.0.0.2", "s=-", "c=IN IP4 127.0.0.2", "t=0 0"});
    for (const char *line : media) {
        text += std::string(line) + "\r\n";
    }
    return text;
}

// The answer's first lines, up to and without the media line.
const std::string answer_head =
    sdp({"v=0", "o=- ID ID IN IP4 127.0.0.1", "s=session", "c=IN IP4 127.0.0.1", "t=0 0"});

const std::string telephone_event = sdp({"a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16"});
// Telephone-events at Opus's clock under `number`.
std::string opus_events(int number) {
    // The answer that expects these lines passes them among the codecs, with false for events, as
    // it carries this set of telephone-events in place of the one at 8000.
    const std::string n = std::to_string(number);
    return "a=rtpmap:" + n + " telephone-event/48000\r\na=fmtp:" + n + " 0-16\r\n";
}

// The order is part of what is compared: media line, codecs, telephone-events, silencesupp, ptime,
// direction. An empty direction leaves its line out; the pointer is read through to find that out,
// so it must not be null.
std::string answer(const char *media, const std::string &codecs, bool events, const char *ptime,
                   const char *direction) {
    return answer_head + sdp({media}) + codecs + (events ? telephone_event : "") +
           sdp({"a=silencesupp:off - - - -", ptime}) + (*direction ? sdp({direction}) : "");
}

const std::string pcmu = sdp({"a=rtpmap:0 PCMU/8000"});
const std::string pcma = sdp({"a=rtpmap:8 PCMA/8000"});
const std::string g722 = sdp({"a=rtpmap:9 G722/8000"});
const std::string gsm = sdp({"a=rtpmap:3 GSM/8000"});
// The annexb=no line is expected whatever the offer said about Annex B, so it is kept together
// with the rtpmap line.
const std::string g729 = sdp({"a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no"});

// Opus under the number an offer gave it.
std::string opus(int number) {
    // One number goes into both lines, as the fmtp parameters apply to the payload it names. The
    // /2 of the rtpmap line stays although stereo=0 asks for mono.
    const std::string n = std::to_string(number);
    return "a=rtpmap:" + n + " opus/48000/2\r\na=fmtp:" + n +
           " stereo=0; sprop-stereo=0; useinbandfec=1\r\n";
}

// payload and mode are the RTP object's state after the call: the first codec accepted, or -1 when
// none was, and the direction seen from this side, so an offer of sendonly leaves recvonly.
struct AnswerCase {
    const char *what;
    std::string offer;
    std::string answer;  // "" for no answer
    int payload;
    const char *mode;
};

}  // namespace

TEST(SdpAnswer, AnswersEachOfferAsExpected) {
    // Forty payload numbers, PCMA last.
    std::string many = "m=audio 4000 RTP/AVP";
    // 96 to 134 makes 39 numbers, and the 8 added below is the fortieth. It is the one number in
    // the list that the loaded pcmu and pcma match, so an answer with 8 shows that the list was
    // read to its end.
    for (int number = 96; number < 135; ++number) {
        many += " " + std::to_string(number);
    }
    many += " 8";

    // Codecs keep the offer's order, less those not loaded, and the first one left becomes the
    // payload. An offer of 18 0 gives 0 101: 18 is dropped, yet as a number other than 0 it brings
    // in telephone-events, which 0 alone does not. A ptime is taken as it reads, with no range
    // applied: 0, -5 and 100000 all come back in the answer.
    const AnswerCase cases[] = {
        {"the offer's order wins", offer({"m=audio 4000 RTP/AVP 8 0 101"}),
         answer("m=audio PORT RTP/AVP 8 0 101", pcma + pcmu, true, "a=ptime:20", "a=sendrecv"), 8,
         "sendrecv"},
        {"PCMU alone: no telephone-events", offer({"m=audio 4000 RTP/AVP 0"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=sendrecv"), 0, "sendrecv"},
        {"any other number brings telephone-events", offer({"m=audio 4000 RTP/AVP 18 0"}),
         answer("m=audio PORT RTP/AVP 0 101", pcmu, true, "a=ptime:20", "a=sendrecv"), 0,
         "sendrecv"},
        {"sendonly is answered recvonly", offer({"m=audio 4000 RTP/AVP 0", "a=sendonly"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=recvonly"), 0, "recvonly"},
        {"recvonly is answered sendonly", offer({"m=audio 4000 RTP/AVP 0", "a=recvonly"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=sendonly"), 0, "sendonly"},
        {"inactive is answered sendrecv", offer({"m=audio 4000 RTP/AVP 0", "a=inactive"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=sendrecv"), 0, "sendrecv"},
        {"the first of two directions counts",
         offer({"m=audio 4000 RTP/AVP 0", "a=sendonly", "a=recvonly"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=recvonly"), 0, "recvonly"},
        {"a session-level direction is not read",
         sdp({"v=0", "o=peer 5 5 IN IP4 127.0.0.2", "s=-", "c=IN IP4 127.0.0.2", "t=0 0",
              "a=sendonly", "m=audio 4000 RTP/AVP 0"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:20", "a=sendrecv"), 0, "sendrecv"},
        {"ptime 30 is adopted", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:30", "a=sendrecv"), 0, "sendrecv"},
        {"the last ptime wins", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30", "a=ptime:40"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:40", "a=sendrecv"), 0, "sendrecv"},
        {"ptime 0", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:0"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:0", "a=sendrecv"), 0, "sendrecv"},
        {"ptime -5", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:-5"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:-5", "a=sendrecv"), 0, "sendrecv"},
        {"ptime 100000", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:100000"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:100000", "a=sendrecv"), 0,
         "sendrecv"},
        {"ptime as text reads 0", offer({"m=audio 4000 RTP/AVP 0", "a=ptime:twenty"}),
         answer("m=audio PORT RTP/AVP 0", pcmu, false, "a=ptime:0", "a=sendrecv"), 0, "sendrecv"},
        {"forty payload numbers", offer({many.c_str()}),
         answer("m=audio PORT RTP/AVP 8 101", pcma, true, "a=ptime:20", "a=sendrecv"), 8,
         "sendrecv"},
        {"numbers above 127 match nothing", offer({"m=audio 4000 RTP/AVP 200 256 8"}),
         answer("m=audio PORT RTP/AVP 8 101", pcma, true, "a=ptime:20", "a=sendrecv"), 8,
         "sendrecv"},
        {"the audio media is answered when video comes first",
         offer({"m=video 5000 RTP/AVP 0", "a=sendonly", "m=audio 4000 RTP/AVP 8"}),
         answer("m=audio PORT RTP/AVP 8 101", pcma, true, "a=ptime:20", "a=sendrecv"), 8,
         "sendrecv"},
        {"no loaded payload", offer({"m=audio 4000 RTP/AVP 18 9 101"}), "", -1, "sendrecv"},
        {"no audio media", offer({"m=video 5000 RTP/AVP 0 8"}), "", -1, "sendrecv"},
    };

    // Each case gets a new driver and RTP object, so that a mode or packet size adopted from one
    // offer cannot decide the next answer.
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        MediaDriver media(rtp_config({{"pcmu", "8000"}, {"pcma", "8000"}}));
        VORN_Driver_SIP_RTP rtp(&media.driver);
        SdpPtr parsed = parse_sdp(c.offer);
        ASSERT_TRUE(parsed);
        const std::string text = rtp.build_answer_sdp(parsed.get());
        EXPECT_EQ(normalised(text), c.answer);
        EXPECT_EQ(rtp.payload, c.payload);
        EXPECT_EQ(rtp.get_streaming_mode(), c.mode);
        // Compares two truths: the error has to be in the log when no answer is expected and
        // absent when one is.
        EXPECT_EQ(media.host.has_log("Cannot find any suitable codec", "error"), c.answer.empty());
        ASSERT_TRUE(rtp.session);  // a new session, also without answer
        // normalised() hides the port, so it is checked here against the one the session is bound
        // to. An empty answer has no media line to read it from.
        if (!text.empty()) {
            EXPECT_EQ(sdp_port(text), rtp_session_get_local_port(rtp.session.get()));
        }
    }
}

// Opus takes the number each offer gives it, found by its rtpmap name and rate; the other
// codecs keep their static numbers.
TEST(SdpAnswer, AnswersTheWidebandAndCompressedCodecs) {
    struct Case {
        const char *what;
        std::string offer;
        std::string answer;
        int payload;
        const char *key;  // what the call's payload stands for; "" for nothing
    };
    // The first codec accepted decides the clock of the events. With Opus first and 110 offered at
    // 48000, 110 is answered and the offered 101 is dropped; with PCMU first, 101 at 8000 is
    // answered although 110 was offered. Where Opus comes first without usable events at 48000,
    // 101 at 8000 is the fallback.
    const Case cases[] = {
        {"G.722", offer({"m=audio 4000 RTP/AVP 9 0 101"}),
         answer("m=audio PORT RTP/AVP 9 0 101", g722 + pcmu, true, "a=ptime:20", "a=sendrecv"), 9,
         "G722/8000"},
        {"GSM", offer({"m=audio 4000 RTP/AVP 3 101"}),
         answer("m=audio PORT RTP/AVP 3 101", gsm, true, "a=ptime:20", "a=sendrecv"), 3,
         "GSM/8000"},
        {"G.729 is answered without Annex B",
         offer({"m=audio 4000 RTP/AVP 18 0", "a=fmtp:18 annexb=yes"}),
         answer("m=audio PORT RTP/AVP 18 0 101", g729 + pcmu, true, "a=ptime:20", "a=sendrecv"), 18,
         "G729/8000"},
        {"Opus as 96",
         offer({"m=audio 4000 RTP/AVP 96 0 101", "a=rtpmap:96 opus/48000/2",
                "a=fmtp:96 useinbandfec=1"}),
         answer("m=audio PORT RTP/AVP 96 0 101", opus(96) + pcmu, true, "a=ptime:20", "a=sendrecv"),
         96, "OPUS/48000"},
        {"Opus as 111", offer({"m=audio 4000 RTP/AVP 111 0", "a=rtpmap:111 opus/48000/2"}),
         answer("m=audio PORT RTP/AVP 111 0 101", opus(111) + pcmu, true, "a=ptime:20",
                "a=sendrecv"),
         111, "OPUS/48000"},
        {"Opus as 120, named in capitals",
         offer({"m=audio 4000 RTP/AVP 0 120", "a=rtpmap:0 PCMU/8000", "a=rtpmap:120 OPUS/48000/2"}),
         answer("m=audio PORT RTP/AVP 0 120 101", pcmu + opus(120), true, "a=ptime:20",
                "a=sendrecv"),
         0, "PCMU/8000"},
        {"the encoding wins over a number of the table",
         offer({"m=audio 4000 RTP/AVP 100", "a=rtpmap:100 opus/48000/2"}),
         answer("m=audio PORT RTP/AVP 100 101", opus(100), true, "a=ptime:20", "a=sendrecv"), 100,
         "OPUS/48000"},
        {"111 naming another encoding is not Opus",
         offer({"m=audio 4000 RTP/AVP 111 0", "a=rtpmap:111 speex/16000"}),
         answer("m=audio PORT RTP/AVP 0 101", pcmu, true, "a=ptime:20", "a=sendrecv"), 0,
         "PCMU/8000"},
        {"111 without rtpmap is not Opus", offer({"m=audio 4000 RTP/AVP 111 0"}),
         answer("m=audio PORT RTP/AVP 0 101", pcmu, true, "a=ptime:20", "a=sendrecv"), 0,
         "PCMU/8000"},
        // Its telephone-events run at its clock where the offer has them so, under the
        // offer's number; else at 8000 as for every other payload.
        {"Opus with telephone-events at its clock",
         offer({"m=audio 4000 RTP/AVP 96 0 101 110", "a=rtpmap:96 opus/48000/2",
                "a=rtpmap:101 telephone-event/8000", "a=rtpmap:110 telephone-event/48000"}),
         answer("m=audio PORT RTP/AVP 96 0 110", opus(96) + pcmu + opus_events(110), false,
                "a=ptime:20", "a=sendrecv"),
         96, "OPUS/48000"},
        {"events at 48000 under a static number are not taken",
         offer({"m=audio 4000 RTP/AVP 96 8", "a=rtpmap:96 opus/48000/2",
                "a=rtpmap:8 telephone-event/48000"}),
         answer("m=audio PORT RTP/AVP 96 101", opus(96), true, "a=ptime:20", "a=sendrecv"), 96,
         "OPUS/48000"},
        {"PCMU keeps 101 at 8000 beside an offer of events at 48000",
         offer({"m=audio 4000 RTP/AVP 0 96 110", "a=rtpmap:96 opus/48000/2",
                "a=rtpmap:110 telephone-event/48000"}),
         answer("m=audio PORT RTP/AVP 0 96 101", pcmu + opus(96), true, "a=ptime:20", "a=sendrecv"),
         0, "PCMU/8000"},
        {"Opus at another rate is not ours",
         offer({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 opus/16000"}), "", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With speex at 16000 loaded, number 100 would be speex by the table, so the case of 100
        // as Opus shows the rtpmap line deciding. The case of 111 as speex shows that the search
        // by name is not for every codec: speex is loaded, yet it is not answered under 111.
        MediaDriver media(rtp_config({{"pcmu", "8000"},
                                      {"speex", "16000"},
                                      {"g722", "8000"},
                                      {"opus", "48000"},
                                      {"gsm", "8000"},
                                      {"g729", "8000"}}));
        // A codec that failed to load would just be missing from the answers, so the test stops
        // here with the plain cause.
        ASSERT_EQ(media.load_result, 0);
        VORN_Driver_SIP_RTP rtp(&media.driver);
        SdpPtr parsed = parse_sdp(c.offer);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(normalised(rtp.build_answer_sdp(parsed.get())), c.answer);
        EXPECT_EQ(rtp.payload, c.payload);
        // The number alone does not name the codec: 100 is Opus in one of these offers and speex
        // by the table. A null result is compared as an empty key, since a std::string must not be
        // built from null.
        const KnownPayload *chosen = rtp.call_payload(rtp.payload);
        EXPECT_EQ(std::string(chosen != nullptr ? chosen->key : ""), c.key);
    }
}

// Reading stops at the first direction: ptime comes before sendonly and is adopted, rtpmap comes
// after it and is not logged. The answer's text is not looked at here, just the log and the state
// left behind.
TEST(SdpAnswer, LogsTheAttributesItReadsAndTheAdoptedPacketSize) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    SdpPtr parsed = parse_sdp(
        offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30", "a=sendonly", "a=rtpmap:0 PCMU/8000"}));
    rtp.build_answer_sdp(parsed.get());
    EXPECT_TRUE(media.host.has_log("Got SDP 'a' field with: ptime", "info"));
    EXPECT_TRUE(media.host.has_log("Got SDP 'a' field with: sendonly", "info"));
    EXPECT_FALSE(media.host.has_log("Got SDP 'a' field with: rtpmap"));  // after the direction
    EXPECT_TRUE(media.host.has_log("Streaming mode set to 'recvonly'", "debug"));
    EXPECT_TRUE(media.host.has_log("Packet size set to 30 msecs", "debug"));
    EXPECT_EQ(rtp.get_packet_size(), 30u);
    EXPECT_EQ(rtp.session->mode, RTP_SESSION_RECVONLY);
}

// The rate is matched as text, so pcmu at 08000 is configured but belongs to no number, and -1
// stands for having none. An offer that lists -1 must not meet it: of -1 8, just 8 is answered.
TEST(SdpAnswer, NeverMatchesAnOfferedNumberToAPayloadWithoutNumber) {
    MediaDriver media(rtp_config({{"pcmu", "08000"}, {"pcma", "8000"}}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    SdpPtr parsed = parse_sdp(offer({"m=audio 4000 RTP/AVP -1 8"}));
    EXPECT_EQ(normalised(rtp.build_answer_sdp(parsed.get())),
              answer("m=audio PORT RTP/AVP 8 101", pcma, true, "a=ptime:20", "a=sendrecv"));
    EXPECT_EQ(rtp.payload, 8);
}

// Nothing has been agreed yet, so the payload after an offer is that of the first configured
// entry, and -1 when that entry has no number: with pcmu at 08000 before pcma, 8 is offered but
// the payload is -1. Opus in the list, first or later, adds a second set of events under 102.
TEST(SdpOffer, ListsTheConfiguredPayloadsThenTelephoneEvents) {
    const std::string head =
        sdp({"v=0", "o=- ID ID IN IP4 127.0.0.1", "s=call", "c=IN IP4 127.0.0.1", "t=0 0"});
    // Kept apart from tail because the Opus cases put their events at 48000 between the ones at
    // 8000 and these lines.
    const std::string closing = sdp({"a=silencesupp:off - - - -", "a=ptime:20"});
    const std::string tail = telephone_event + closing;
    struct Case {
        std::vector<PayloadItem> payloads;
        std::string mode;
        std::string offer;
        int payload;
    } cases[] = {
        {{{"pcmu", "8000"}, {"pcma", "8000"}},
         "sendrecv",
         head + sdp({"m=audio PORT RTP/AVP 0 8 101"}) + pcmu + pcma + tail + sdp({"a=sendrecv"}),
         0},
        {{{"PCMA", "8000"}, {"speex", "16000"}},
         "recvonly",
         head + sdp({"m=audio PORT RTP/AVP 8 100 101"}) + pcma + sdp({"a=rtpmap:100 SPEEX/16000"}) +
             tail + sdp({"a=recvonly"}),
         8},
        {{{"pcmu", "8000"}}, "none", head + sdp({"m=audio PORT RTP/AVP 0 101"}) + pcmu + tail, 0},
        // An unset mode gets no direction line: an empty attribute name is no SDP.
        {{{"pcmu", "8000"}}, "", head + sdp({"m=audio PORT RTP/AVP 0 101"}) + pcmu + tail, 0},
        // A payload that no number knows is left out; the call's payload is the first entry's.
        {{{"pcmu", "08000"}, {"pcma", "8000"}},
         "sendrecv",
         head + sdp({"m=audio PORT RTP/AVP 8 101"}) + pcma + tail + sdp({"a=sendrecv"}),
         -1},
        {{}, "sendrecv", head + sdp({"m=audio PORT RTP/AVP 101"}) + tail + sdp({"a=sendrecv"}), -1},
        // Opus offered: telephone-events at its clock too, for an answer that takes it.
        {{{"g722", "8000"}, {"opus", "48000"}, {"gsm", "8000"}, {"g729", "8000"}},
         "sendrecv",
         head + sdp({"m=audio PORT RTP/AVP 9 111 3 18 101 102"}) + g722 + opus(111) + gsm + g729 +
             telephone_event + opus_events(102) + closing + sdp({"a=sendrecv"}),
         9},
        {{{"opus", "48000"}, {"pcmu", "8000"}},
         "sendrecv",
         head + sdp({"m=audio PORT RTP/AVP 111 0 101 102"}) + opus(111) + pcmu + telephone_event +
             opus_events(102) + closing + sdp({"a=sendrecv"}),
         111},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offer);
        MediaDriver media(rtp_config(c.payloads));
        VORN_Driver_SIP_RTP rtp(&media.driver);
        // Set before the offer is built, which writes its direction line from the mode.
        rtp.set_streaming_mode(c.mode);
        const std::string text = rtp.build_initial_sdp();
        EXPECT_EQ(normalised(text), c.offer);
        EXPECT_EQ(rtp.payload, c.payload);
        EXPECT_EQ(sdp_port(text), rtp_session_get_local_port(rtp.session.get()));
    }
}

// The log names the codec in capitals though it is configured in lower case, and gives the rate
// just as configured, so that the unmatched 08000 can be recognised.
TEST(SdpOffer, LogsThePayloadsItCannotOffer) {
    MediaDriver media(rtp_config({{"pcmu", "08000"}}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    rtp.set_streaming_mode("sendrecv");
    rtp.build_initial_sdp();
    EXPECT_TRUE(media.host.has_log("Codec PCMU/08000 is not supported", "error"));
}

TEST(SdpOffer, UsesTheSameTextForSessionIdAndVersion) {
    MediaDriver media(rtp_config({{"pcmu", "8000"}}));
    VORN_Driver_SIP_RTP rtp(&media.driver);
    std::smatch match;
    // match keeps iterators into the text it searched, so the text has to be a named variable that
    // is still alive when the groups are read.
    const std::string text = rtp.build_initial_sdp();
    // The id may not begin with 0, which also rules out an id of 0. The second group takes any
    // digits, as the equality below settles it.
    ASSERT_TRUE(std::regex_search(text, match, std::regex("o=- ([1-9]\\d*) (\\d+) ")));
    EXPECT_EQ(match[1], match[2]);
}
