// The digits a capturing host has been told of.
#pragma once

#include <vector>

#include "tests/fixtures/capturing_host.h"

// The "call-dtmf" events delivered so far, once the host has delivered what was raised.
inline std::vector<vorn_map> dtmf_events(vorn::CapturingHost &host) {
    host.drain();
    std::vector<vorn_map> found;
    for (const vorn_map &event : host.events()) {
        if (event.at("event") == "call-dtmf") {
            found.push_back(event);
        }
    }
    return found;
}
