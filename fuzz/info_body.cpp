// Fuzz target: the body of an INFO within a call and its Content-Type, read by the driver's
// handler of requests within calls. The input's first line is the Content-Type value (an
// empty line: no Content-Type), the rest its body. The request is parsed from text as the SIP
// layer parses a datagram, a body without Content-Type kept as the layer keeps it. The handler
// may raise at most one "call-dtmf", for the request's call, with one printable character as
// its "code"; a dtmf-relay body must begin with "Signal=" for that.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/driver_sip.h"
#include "fuzz/property.h"
#include "sipua/checks.h"
#include "sipua/osip_ptr.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"

namespace {

struct Fixture {
    Fixture() {
        sip_test::prepare_osip();
        require_property(driver.reload_config() == 0,
                         "the fixture's driver reads its configuration");
    }
    vorn::CapturingHost host{"<config><sip><ip>127.0.0.1</ip></sip></config>"};
    VORN_Driver_SIP driver;
};

// The INFO of a call "fuzz-info" with `content_type` (none when empty) and `body`.
std::string info_text(std::string_view content_type, std::string_view body) {
    std::string text =
        "INFO sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bKfuzz\r\n"
        "From: <sip:bob@127.0.0.2>;tag=peer\r\n"
        "To: <sip:alice@127.0.0.1>;tag=ours\r\n"
        "Call-ID: fuzz-info@127.0.0.2\r\n"
        "CSeq: 2 INFO\r\n"
        "Max-Forwards: 70\r\n";
    if (!content_type.empty()) {
        text += "Content-Type: " + std::string(content_type) + "\r\n";
    }
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    fixture.host.clear();
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t line_end = input.find('\n');
    const std::string_view content_type =
        line_end == std::string_view::npos ? input : input.substr(0, line_end);
    const std::string_view body =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    // A header value holds no line break of its own.
    if (content_type.find('\r') != std::string_view::npos) {
        return 0;
    }
    const std::string text = info_text(content_type, body);
    osip_message_t *parsed = nullptr;
    if (osip_message_init(&parsed) != 0) {
        return 0;
    }
    sipua::Event event;
    event.type = sipua::EXOSIP_CALL_MESSAGE_NEW;
    event.request = parsed;  // the event frees it
    if (osip_message_parse(parsed, text.data(), text.size()) != 0) {
        return 0;
    }
    sipua::keep_untyped_body(*parsed, text.data(), text.size());
    {
        VORN_GlobalLock lock;
        fixture.driver.sip_on_call_message_new(&event);
    }
    fixture.host.drain();
    const std::vector<vorn_map> events = fixture.host.events();
    require_property(events.size() <= 1, "one INFO raises one event at most");
    if (events.empty()) {
        return 0;
    }
    const vorn_map &dtmf = events[0];
    require_property(dtmf.at("event") == "call-dtmf" && dtmf.at("call-id") == "fuzz-info",
                     "the event names the INFO's call");
    const std::string &code = dtmf.at("code");
    require_property(
        code.size() == 1 && static_cast<unsigned char>(code[0]) > 0x20 && code[0] != 0x7f,
        "the digit is one printable character");
    const osip_content_type_t *type = parsed->content_type;
    const bool relay = type != nullptr && type->type != nullptr && type->subtype != nullptr &&
                       strcasecmp(type->type, "application") == 0 &&
                       strcasecmp(type->subtype, "dtmf-relay") == 0;
    require_property(!relay || body.starts_with("Signal="),
                     "a dtmf-relay body carries its digit after Signal=");
    return 0;
}
