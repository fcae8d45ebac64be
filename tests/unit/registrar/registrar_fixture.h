// A driver for registrar and authentication tests: agents from configuration items, "sip.ip"
// 127.0.0.1, the registry dump in a folder of its own, a clock the test moves, and a SIP
// layer that is started but not listening (answers go nowhere; the wire tests listen).
#pragma once

#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "sipua/osip_ptr.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/temp_folder.h"

// One "agents.item" element: enabled "true", the username, then `fields` (element name to
// text, e.g. {"auth-mode", "trusted"}).
std::string agent_item(const std::string &name, const std::map<std::string, std::string> &fields);

// An event of `type` carrying the parsed request.
sipua::EventPtr request_event(const std::string &text, int type = sipua::EXOSIP_MESSAGE_NEW);

// The text of a request: its Via host is `via` (with parameters, e.g. "10.0.0.5;received=x"),
// the From user `from`, the To user `to`; `headers` are CRLF-terminated lines.
std::string request_text(const std::string &method, const std::string &via, const std::string &from,
                         const std::string &to, const std::string &headers = "");

class RegistrarTest : public ::testing::Test {
  protected:
    RegistrarTest();

    // Writes the configuration with these agent items (and `sip_extra` inside <sip>), has
    // the host read it and reloads the agents.
    void configure(const std::string &items, const std::string &sip_extra = "");
    std::string dump_path() const { return folder.path + "/registry.xml"; }
    std::string read_dump() const;
    void write_dump(const std::string &text) const;
    // The events raised so far, once the host has delivered them.
    std::vector<vorn_map> delivered_events();
    // Stores a binding of `agent` under `key` at ip:port, registered at `registration` and
    // expiring a minute after the test's clock.
    void bind(const std::string &agent, const std::string &key, const std::string &ip,
              int port = 5060, int32_t registration = 0);

    std::string sip_ip = "127.0.0.1";  // "sip.ip" of the next configure
    // "registry.write-interval" of the next configure: one write per request, read at once.
    std::string write_interval = "0";
    time_t clock_now = 1000000;
    sip_test::TempFolder folder{"vorn-registrar"};
    vorn::CapturingHost host;
    VORN_Driver_SIP driver;
};
