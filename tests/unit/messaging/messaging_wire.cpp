#include "tests/unit/messaging/messaging_wire.h"

#include <netinet/in.h>
#include <sys/socket.h>

MessagingWire::MessagingWire() {
    EXPECT_EQ(driver.reload_config(), 0);
    driver.sip = std::make_unique<sipua::Stack>();
    EXPECT_EQ(driver.sip->init(), 0);
    EXPECT_EQ(driver.sip->listen_addr(IPPROTO_UDP, "127.0.0.1", 0, AF_INET, 0), 0);
    driver_port = driver.sip->listening_port();

    sip_aor_entry_t bob;
    bob.username = "bob";
    bob.auth_mode = "trusted";
    bob.ip = peer.ip();
    bob.port = peer.port();
    driver.aor_table["bob"] = bob;
}

sipua::EventPtr MessagingWire::next_event(int type) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        sipua::EventPtr event = driver.sip->event_wait(0, 50);
        if (event && event->type == type) {
            return event;
        }
    }
    return nullptr;
}

void MessagingWire::handle_next_request() {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        sipua::EventPtr event = driver.sip->event_wait(0, 50);
        if (!event) {
            continue;
        }
        if (event->type == sipua::EXOSIP_MESSAGE_NEW) {
            driver.sip_on_message_new(event.get());
            return;
        }
        if (event->type == sipua::EXOSIP_IN_SUBSCRIPTION_NEW) {
            driver.sip_on_insubscription_new(event.get());
            return;
        }
    }
    ADD_FAILURE() << "no request reached the driver";
}
