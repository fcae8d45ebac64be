// Fuzz target: the credentials of a REGISTER, through osip's parser of Authorization and
// Proxy-Authorization headers and the driver's digest check. The input is header lines, added
// to a REGISTER from the agent alice (password "secret", realm "vorn") for which the nonce
// "0a1b2c3d" is issued. Admitted, the request must carry in the header that counts exactly the
// response its own fields give with alice's password, for MD5.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/nonces.h"
#include "driver/driver_sip.h"
#include "fuzz/property.h"
#include "sipua/osip_ptr.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"

namespace {

const char *const config =
    "<config><sip><ip>127.0.0.1</ip><realm>vorn</realm></sip><agents>"
    "<item><enabled>true</enabled><username>alice</username><password>secret</password></item>"
    "</agents></config>";
const time_t clock_now = 1000000;
const char *const nonce = "0a1b2c3d";

struct Fixture {
    Fixture() {
        sip_test::prepare_osip();
        driver.clock = [] { return clock_now; };
        require_property(driver.reload_config() == 0,
                         "the fixture's driver reads its configuration");
        driver.reload_agents();
        driver.nonces.reset(new NonceTable());
        driver.nonces->add(nonce, clock_now, 300);
    }
    vorn::CapturingHost host{config};
    VORN_Driver_SIP driver;
};

sipua::MessagePtr parse(const std::string &text) {
    osip_message_t *message = nullptr;
    if (osip_message_init(&message) != 0) {
        return nullptr;
    }
    sipua::MessagePtr parsed(message);
    return osip_message_parse(message, text.data(), text.size()) == 0 ? std::move(parsed) : nullptr;
}

// The credentials the check reads: the first Authorization, else the first Proxy-Authorization.
const osip_authorization_t *counted_credentials(osip_message_t *request) {
    osip_authorization_t *credentials = nullptr;
    if (osip_message_get_authorization(request, 0, &credentials) >= 0 && credentials != nullptr) {
        return credentials;
    }
    osip_proxy_authorization_t *proxy = nullptr;
    return osip_message_get_proxy_authorization(request, 0, &proxy) >= 0 ? proxy : nullptr;
}

// A parameter's value without the quotes of a quoted-string.
std::string unquoted(const char *value) {
    const std::string_view text = value != nullptr ? value : "";
    const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    return std::string(quoted ? text.substr(1, text.size() - 2) : text);
}

bool is_md5(const char *algorithm) {
    return algorithm == nullptr || strcasecmp(algorithm, "MD5") == 0 ||
           strcasecmp(algorithm, "\"MD5\"") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture fixture;
    fixture.host.clear();
    const std::string text =
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\r\n"
        "From: <sip:alice@127.0.0.1>;tag=1\r\n"
        "To: <sip:alice@127.0.0.1>\r\n"
        "Call-ID: abc@10.0.0.5\r\n"
        "CSeq: 1 REGISTER\r\n" +
        std::string(reinterpret_cast<const char *>(data), size) + "Content-Length: 0\r\n\r\n";
    sipua::MessagePtr request = parse(text);
    if (!request) {
        return 0;
    }
    sipua::Event event;
    event.type = sipua::EXOSIP_MESSAGE_NEW;
    event.request = request.release();
    if (!fixture.driver.sip_check_auth(&event)) {
        return 0;
    }
    const osip_authorization_t *credentials = counted_credentials(event.request);
    require_property(credentials != nullptr, "an admitted request carries credentials");
    char expected[33];
    fixture.driver.build_auth_digest(expected, unquoted(credentials->realm).c_str(), "REGISTER",
                                     unquoted(credentials->uri).c_str(), nonce,
                                     unquoted(credentials->username).c_str(), "secret");
    require_property(
        unquoted(credentials->nonce) == nonce && unquoted(credentials->response) == expected,
        "an admitted request carries exactly the right response for its nonce");
    require_property(is_md5(credentials->algorithm), "an admitted request's algorithm is MD5");
    return 0;
}
