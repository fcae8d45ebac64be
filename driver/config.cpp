// Configuration: the SIP core settings, the listening socket, and reload.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>

#include "driver/command_map.h"
#include "driver/driver_sip.h"
#include "driver/numbers.h"

namespace {

const int default_sip_port = 5060;

int flag_value(XMLConfig *config, const char *key) {
    return config->get_value(key) == "true" ? 1 : 0;
}

}  // namespace

void VORN_Driver_SIP::apply_config(vorn_map *command, vorn_map *result) {
    (void)command;
    sip->set_user_agent(config->get_value("sip.agent-name"));
    const int learn_port = flag_value(config, "sip.learn-port");
    const int use_rport = flag_value(config, "sip.use-rport");
    const int dont_send_101 = flag_value(config, "sip.dont-use-101");
    sip->set_option(sipua::OPT_UDP_LEARN_PORT, &learn_port);
    sip->set_option(sipua::OPT_USE_RPORT, &use_rport);
    sip->set_option(sipua::OPT_DONT_SEND_101, &dont_send_101);

    sip_port = read_number(config->get_value("sip.port"));
    if (sip_port == 0) {
        sip_port = default_sip_port;
    }
    const std::string my_ip = sip_get_my_ip();
    sip->set_option(sipua::OPT_SET_IPV4_FOR_GATEWAY, my_ip.c_str());

    if (!transport_started) {
        // A port outside the UDP range is refused here rather than truncated by the socket
        // call. The layer stays initialised without a socket, so a later reload can retry.
        const bool in_range = sip_port >= 1 && sip_port <= 65535;
        if (!in_range || sip->listen_addr(IPPROTO_UDP, nullptr, sip_port, AF_INET, 0) != 0) {
            vorn_log("error", "Could not initialize SIP transport layer on port '%d'", sip_port);
            answer_error(result, "config", "transport_layer");
            return;
        }
        vorn_log("info", "SIP server started on port '%d'", sip_port);
        transport_started = true;
    }

    reload_agents();
    vorn_log("debug", "Configuration applyed");
    answer_ok(result);
}

void VORN_Driver_SIP::execute_reload(vorn_map *command, vorn_map *result) {
    assert(vorn_lock_held());  // the host runs commands under the global lock
    // Pending bindings go to the file the configuration named when they were answered.
    sip_flush_registry();
    if (reload_config() != 0) {
        answer_error(result, "cannot_read");
        return;
    }
    apply_config(command, result);
}
