// Fuzz target: the SDP offer of a received INVITE, read as the SIP layer reads a body, then
// answered by a driver with PCMU, PCMA and SPEEX loaded. An answer that is given must parse
// again and offer the payload the call took.
#include <cstddef>
#include <cstdint>
#include <string>

#include <ortp/ortp.h>

#include "driver/driver_sip.h"
#include "fuzz/property.h"
#include "media/rtp_session.h"
#include "sipua/osip_ptr.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"

namespace {

const char *const config =
    "<config><sip><ip>127.0.0.1</ip><rtp><payloads>"
    "<item><name>pcmu</name><enabled>true</enabled><rate>8000</rate></item>"
    "<item><name>pcma</name><enabled>true</enabled><rate>8000</rate></item>"
    "<item><name>speex</name><enabled>true</enabled><rate>16000</rate></item>"
    "</payloads></rtp></sip></config>";

struct Fixture {
    Fixture() {
        sip_test::prepare_osip();
        ortp_init();
        require_property(driver.reload_config() == 0 && driver.sip_load_payloads() == 0,
                         "the fixture's driver loads its payloads");
    }
    vorn::CapturingHost host{config};
    VORN_Driver_SIP driver;
};

// The SDP of a message whose body is `text`, read as the layer reads a received one.
sipua::SdpPtr sdp_of_body(const char *text, size_t length) {
    osip_message_t *message = nullptr;
    if (osip_message_init(&message) != 0) {
        return nullptr;
    }
    sipua::MessagePtr owned(message);
    if (osip_message_set_content_type(message, "application/sdp") != 0 ||
        osip_message_set_body(message, text, length) != 0) {
        return nullptr;
    }
    return sipua::SdpPtr(sipua::get_sdp_info(message));
}

bool offers_payload(sdp_message_t *sdp, int payload) {
    sdp_media_t *media = sipua::get_audio_media(sdp);
    const std::string wanted = std::to_string(payload);
    for (int i = 0; media != nullptr && i < osip_list_size(&media->m_payloads); ++i) {
        const char *number = static_cast<const char *>(osip_list_get(&media->m_payloads, i));
        if (number != nullptr && wanted == number) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    fixture.host.clear();
    sipua::SdpPtr offer = sdp_of_body(reinterpret_cast<const char *>(data), size);
    if (!offer) {
        return 0;
    }
    sipua::get_audio_connection(offer.get());
    VORN_Driver_SIP_RTP rtp(&fixture.driver);
    const std::string answer = rtp.build_answer_sdp(offer.get());
    if (answer.empty()) {
        return 0;
    }
    sipua::SdpPtr reread = sdp_of_body(answer.data(), answer.size());
    require_property(reread != nullptr, "the answer is SDP that parses");
    require_property(rtp.payload >= 0 && offers_payload(reread.get(), rtp.payload),
                     "the answer offers the payload the call took");
    return 0;
}
