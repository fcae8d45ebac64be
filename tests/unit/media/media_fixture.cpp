/*
 * Sets up a driver from generated XML and lets two of its RTP objects talk without SIP. SDP text
 * is parsed and kept in the driver's sdp_table, where set_call and the answering side find it.
 * MediaPair runs the offer and answer through that table, then takes each end's target port from
 * the other's text. Results are read back as recorded samples and session counters while the
 * streams may still be running.
 */
#include "tests/unit/media/media_fixture.h"

#include <ortp/ortp.h>

#include <regex>
#include <thread>

std::string rtp_config(const std::vector<PayloadItem> &payloads, const std::string &tuning) {
    std::string xml = "<rtp><payloads>";
    for (const PayloadItem &item : payloads) {
        xml += "<item><name>" + item.name + "</name><enabled>" + item.enabled + "</enabled><rate>" +
               item.rate + "</rate></item>";
    }
    return xml + "</payloads>" + tuning + "</rtp>";
}

MediaDriver::MediaDriver(const std::string &rtp)
    : host("<config><sip><ip>127.0.0.1</ip>" + rtp + "</sip></config>") {
    ortp_init();
    driver.reload_config();
    // The result is kept, not asserted, so that tests can also examine a load that fails.
    load_result = driver.sip_load_payloads();
}

std::unique_ptr<VORN_Call> MediaDriver::make_call(const std::string &id, const std::string &aor) {
    auto call = std::make_unique<VORN_Call>(&driver, id);
    call->set_property("aor", aor);
    return call;
}

void MediaDriver::store_sdp(const std::string &call_id, const std::string &sdp_text) {
    auto stored = driver.sdp_table.find(call_id);
    if (stored != driver.sdp_table.end()) {
        // The table holds raw pointers it owns, so the old message is freed before its entry is
        // overwritten.
        sdp_message_free(stored->second);
    }
    driver.sdp_table[call_id] = parse_sdp(sdp_text).release();
}

SdpPtr parse_sdp(const std::string &text) {
    sdp_message_t *sdp = nullptr;
    sdp_message_init(&sdp);
    // Owned before parsing, so a failed parse frees the message and returns null.
    SdpPtr parsed(sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        parsed.reset();
    }
    return parsed;
}

int sdp_port(const std::string &text) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex("m=audio (\\d+) "))) {
        return std::stoi(match[1]);
    }
    return -1;
}

CodecBase::CodecBase(const std::string &base) : saved(CORE_PATH_BASE), base(base) {
    // Points into the member, not the parameter of the same name, which is gone after the
    // constructor.
    CORE_PATH_BASE = this->base.data();
}

CodecBase::~CodecBase() {
    CORE_PATH_BASE = saved;
}

MediaPair::MediaPair(MediaDriver &media, const std::string &mode_a, const std::string &suffix)
    : media(media),
      call_a(media.make_call("call-a" + suffix)),
      call_b(media.make_call("call-b" + suffix)),
      a(new VORN_Driver_SIP_RTP(&media.driver)),
      b(new VORN_Driver_SIP_RTP(&media.driver)) {
    media.driver.rtp_table[call_a->get_id()] = a;
    media.driver.rtp_table[call_b->get_id()] = b;
    a->set_streaming_mode(mode_a);
    offer = a->build_initial_sdp();
    media.store_sdp(call_b->get_id(), offer);
    answer = b->build_answer_sdp(media.driver.sdp_table[call_b->get_id()]);
    media.store_sdp(call_a->get_id(), answer);
    // Both SDPs must be stored by now, since binding a call picks the payload from them.
    a->set_call(call_a.get());
    b->set_call(call_b.get());
}

MediaPair::~MediaPair() {
    a->audio_stop();
    b->audio_stop();
}

void MediaPair::start() {
    start(a);
    start(b);
}

void MediaPair::start(VORN_Driver_SIP_RTP *rtp) {
    char loopback[] = "127.0.0.1";
    rtp->set_remote_addr(loopback, sdp_port(rtp == a ? answer : offer));
    rtp->audio_start();
}

std::vector<int16_t> record_more(VORN_Call &call, size_t from, size_t samples,
                                 std::chrono::milliseconds timeout) {
    wait_until([&] { return call.audio().recording().size() >= from + samples; }, timeout);
    std::vector<int16_t> recorded = call.audio().recording();
    // With `from` 4000 and `samples` 8000, a recording of 12160 starts at 4160. After a timeout at
    // 3000 the start is cut to 3000 and the result is empty.
    const size_t start = recorded.size() > from + samples ? recorded.size() - samples : from;
    return std::vector<int16_t>(
        recorded.begin() + static_cast<ptrdiff_t>(std::min(start, recorded.size())),
        recorded.end());
}

rtp_stats_t stats(VORN_Driver_SIP_RTP *rtp) {
    // The lock keeps an audio turn from changing the counters while they are copied.
    std::lock_guard<std::mutex> session_guard(rtp->session_lock);
    return *rtp_session_get_stats(rtp->session.get());
}
