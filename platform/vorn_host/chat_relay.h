// vorn-host's chat relay: a chat message that one agent sends to another (its To user) is
// sent on to that agent with the driver's "message" command, from the sending agent's name.
// The sender has had its 200 from the driver already, so a relay that fails is logged with
// its reason: the destination the driver cannot resolve, or the answer (or silence) of the
// receiving phone.
//
// Threads: events come from the host context's delivery thread without the global lock; stop
// runs on the main thread. Each takes the global lock, which guards the state below, and runs
// the driver's command with it held.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/vorn_map.h"

class VORN_Driver;

namespace vorn {

class ChatRelay {
  public:
    explicit ChatRelay(bool enabled) : enabled(enabled) {}
    ChatRelay(const ChatRelay &) = delete;
    ChatRelay &operator=(const ChatRelay &) = delete;

    // The driver that sends the relayed messages; the messages that came before go now.
    void attach(VORN_Driver *driver);
    // From the delivery thread: the chat events of the driver.
    void on_event(const vorn_map &event);
    // Before the driver is destroyed: nothing is relayed from now on.
    void stop();

  private:
    struct Relayed {
        std::string from;
        std::string to;
    };

    // With the global lock held, as all below.
    void relay(const vorn_map &message);
    void not_delivered(const std::string &from, const std::string &to, const std::string &why);

    const bool enabled;
    VORN_Driver *driver = nullptr;
    bool stopped = false;
    std::vector<vorn_map> early;             // messages before attach
    std::map<std::string, Relayed> pending;  // by message id, until answered or failed
};

}  // namespace vorn
