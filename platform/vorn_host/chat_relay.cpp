/*
 * Sends each usable chat message on through the driver's "message" command and follows it until
 * its outcome is known. on_event hands an incoming message to relay, or keeps it in `early` until
 * attach supplies the driver. A message the driver accepts is entered in `pending` under its id,
 * and the later outcome event removes the entry and logs the result.
 */
#include "platform/vorn_host/chat_relay.h"

#include <utility>

#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "platform/vorn_host/host_settings.h"

namespace vorn {

namespace {

// The messages that may wait for the driver at start; more are dropped.
constexpr size_t most_early = 64;

std::string value_of(const vorn_map &map, const char *key) {
    const auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

}  // namespace

void ChatRelay::attach(VORN_Driver *attached) {
    VORN_GlobalLock lock;
    driver = attached;
    // The lock is held over the whole loop, so a newer message cannot overtake the ones that
    // waited.
    for (const vorn_map &message : std::exchange(early, {})) {
        relay(message);
    }
}

void ChatRelay::stop() {
    VORN_GlobalLock lock;
    stopped = true;
    driver = nullptr;
}

void ChatRelay::on_event(const vorn_map &event) {
    // `enabled` is const, so it can be read without the lock.
    if (!enabled) {
        return;
    }
    const std::string name = value_of(event, "event");
    VORN_GlobalLock lock;
    if (stopped) {
        return;
    }
    if (name == "chatmessage-incoming-received") {
        if (driver != nullptr) {
            relay(event);
        } else if (early.size() < most_early) {
            early.push_back(event);
        }
        return;
    }
    // An id that relay() did not enter belongs to a message sent by other means, and its outcome
    // is ignored.
    const auto found = pending.find(value_of(event, "message-id"));
    if (found == pending.end() ||
        (name != "chatmessage-outgoing-received" && name != "chatmessage-outgoing-failed")) {
        return;
    }
    const Relayed relayed = std::move(found->second);
    pending.erase(found);
    if (name == "chatmessage-outgoing-failed") {
        not_delivered(relayed.from, relayed.to,
                      value_of(event, "code") + " " + value_of(event, "reason"));
    } else {
        // The driver is set here: only relay() fills `pending`, which needs a driver, and stop()
        // clears it together with setting `stopped`, checked above.
        driver->vorn_log("info", "Chat message from '%s' delivered to '%s'", relayed.from.c_str(),
                         relayed.to.c_str());
    }
}

void ChatRelay::relay(const vorn_map &message) {
    const std::string from = value_of(message, "agent");
    const std::string to = value_of(message, "to");
    if (from.empty()) {
        return;  // admitted as no agent: nobody to send it on as
    }
    // The destination is built from the To user: only a plain name keeps it on this host.
    if (!plain_user_name(to)) {
        not_delivered(from, to, "no user name");
        return;
    }
    vorn_map command{{"_command", "message"},
                     {"from", from},
                     {"to", to + "@127.0.0.1"},
                     {"display-name", value_of(message, "display-name")},
                     {"text", value_of(message, "text")}};
    vorn_map result;
    driver->execute(&command, &result);
    if (value_of(result, "_command") != "ok") {
        not_delivered(from, to, value_of(result, "code"));
        return;
    }
    // on_event needs the lock held here, so the outcome cannot be looked up before this entry
    // exists.
    pending[value_of(result, "message-id")] = Relayed{from, to};
}

void ChatRelay::not_delivered(const std::string &from, const std::string &to,
                              const std::string &why) {
    driver->vorn_log("warn", "Chat message from '%s' for '%s' not delivered: %s", from.c_str(),
                     to.c_str(), why.c_str());
}

}  // namespace vorn
