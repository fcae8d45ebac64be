/*
 * Turns short arguments into configuration XML and SIP request text, and passes them through the
 * driver's own loading and the SIP parser. The constructor gives the driver the test's clock and
 * starts its SIP layer. After that configure must run before bind, which stores into an agent that
 * configure loaded. sip_ip and write_interval take effect at the next configure, so a test sets
 * them first.
 */
#include "tests/unit/registrar/registrar_fixture.h"

#include "tests/fixtures/child_process.h"

// Names and values are inserted unescaped, so a caller passes text that is already valid inside
// XML.
std::string agent_item(const std::string &name, const std::map<std::string, std::string> &fields) {
    std::string item = "<item><enabled>true</enabled><username>" + name + "</username>";
    for (const auto &[key, value] : fields) {
        item += "<" + key + ">" + value + "</" + key + ">";
    }
    return item + "</item>";
}

sipua::EventPtr request_event(const std::string &text, int type) {
    auto event = std::make_unique<sipua::Event>();
    event->type = type;
    // The event takes over the parsed message, hence the release; a text that does not parse
    // leaves it null and fails the test.
    event->request = sip_test::parse_message(text).release();
    EXPECT_NE(event->request, nullptr) << text;
    return event;
}

std::string request_text(const std::string &method, const std::string &via, const std::string &from,
                         const std::string &to, const std::string &headers) {
    return method + " sip:" + to + "@127.0.0.1 SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + via +
           ";branch=z9hG4bK1\r\n" + "From: <sip:" + from + "@127.0.0.1>;tag=1\r\n" +
           "To: <sip:" + to + "@127.0.0.1>\r\n" + "Call-ID: abc@10.0.0.5\r\n" + "CSeq: 1 " +
           method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

RegistrarTest::RegistrarTest() {
    // Reads the member at each call, so a test moves the driver's time just by changing clock_now.
    driver.clock = [this] { return clock_now; };
    EXPECT_EQ(driver.sip->init(), 0);
}

void RegistrarTest::configure(const std::string &items, const std::string &sip_extra) {
    host.set_config_text("<config><sip><ip>" + sip_ip + "</ip>" + sip_extra +
                         "</sip><registry><file>" + dump_path() + "</file><write-interval>" +
                         write_interval + "</write-interval></registry><agents>" + items +
                         "</agents></config>");
    VORN_GlobalLock lock;  // as the host holds it around a reload; the dump's writer reads too
    ASSERT_EQ(driver.reload_config(), 0);
    driver.reload_agents();
}

std::string RegistrarTest::read_dump() const {
    return sip_test::read_file(dump_path());
}

void RegistrarTest::write_dump(const std::string &text) const {
    folder.write("registry.xml", text);
}

std::vector<vorn_map> RegistrarTest::delivered_events() {
    // Events are delivered asynchronously; without the drain, ones already raised could be missed.
    host.drain();
    return host.events();
}

void RegistrarTest::bind(const std::string &agent, const std::string &key, const std::string &ip,
                         int port, int32_t registration) {
    sip_contact_entry_t binding;
    binding.username = key;
    binding.ip = ip;
    binding.port = port;
    binding.registration = registration;
    binding.expire = static_cast<int32_t>(clock_now + 60);
    driver.sip_store_binding(driver.aor_table.at(agent), binding);
}
