// Wire tests of the messaging handlers: a driver whose SIP layer listens on 127.0.0.1 at a
// free port, a raw peer on 127.0.0.2 that is the trusted agent "bob", and the layer's events
// taken by the test and handed to the handlers the way the event loop hands them.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "platform/capturing_host.h"
#include "tests/unit/messaging/sip_peer.h"

class MessagingWire : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds timeout{5};

    MessagingWire();

    // The next event of `type` from the layer (others are dropped); null at the time-out.
    sipua::EventPtr next_event(int type);
    // Takes the next request outside dialogs (a subscription included) and handles it.
    void handle_next_request();

    vorn::CapturingHost host{"<config><sip><ip>127.0.0.1</ip></sip></config>"};
    VORN_Driver_SIP driver;
    SipPeer peer{"127.0.0.2"};
    int driver_port = 0;
};
