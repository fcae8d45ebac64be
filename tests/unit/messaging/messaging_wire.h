// Wire tests of the messaging handlers: a driver whose SIP layer listens on 127.0.0.1 at a
// free port, the scripted peer on 127.0.0.2 as the trusted agent "bob", and the layer's events
// taken by the test and dispatched the way the event loop dispatches them, gate included.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/sip_peer.h"

class MessagingWire : public ::testing::Test {
  protected:
    static constexpr std::chrono::seconds timeout{5};

    MessagingWire();

    // A request outside dialogs from `sender` to alice at the driver. `headers` are full lines
    // (each ending in CRLF) after the common ones.
    std::string request_text(sip_test::SipPeer &sender, const std::string &method,
                             const std::string &call_id, const std::string &headers,
                             const std::string &body = "");
    // Runs the "message" command as the host does, under the global lock.
    vorn_map run_message(vorn_map command);
    // Dispatches the layer's events until one of `types` has been dispatched; false at the
    // time-out.
    bool dispatch_until(std::initializer_list<int> types);
    // Dispatches the next request outside dialogs (a subscription included).
    bool dispatch_next_request();
    // The next final answer that `receiver` gets, provisional ones dropped; empty at the
    // time-out.
    sip_test::Received final_answer(sip_test::SipPeer &receiver);

    vorn::CapturingHost host{"<config><sip><ip>127.0.0.1</ip></sip></config>"};
    VORN_Driver_SIP driver;
    sip_test::SipPeer peer{"127.0.0.2"};
    int driver_port = 0;
};
