// vorn-host's own section of the configuration file, <host>, beside the driver's sections (the
// driver never reads it). It says what the host does with each incoming call, and how long it
// waits for the live calls at a graceful stop:
//   host.incoming.action        "none" (the default: the console decides), "echo" (plays back
//                               what it hears), "tone" (1 kHz), "play", "record", "bridge",
//                               "reject" or "dial-plan" (by the number called, see below)
//   host.incoming.ring-delay    milliseconds from the call's arrival to ringing (default 0);
//                               it does not ring when the answer is due first
//   host.incoming.answer-delay  milliseconds from the call's arrival to the answer, or to the
//                               refusal with "reject" (default 0)
//   host.incoming.file          "play": the WAV file (16-bit mono PCM at 8000 Hz), once
//   host.incoming.folder        "record": the folder that gets one WAV file per answered call
//   host.incoming.reason        "reject": the reason handed to the driver's refusal
//   host.drain-timeout          milliseconds a graceful stop (SIGTERM, the console's "drain")
//                               waits for the live calls to end before it hangs them up
//                               (default 60000, at most a day)
//   host.services.item[n]       the dial plan's service numbers: "number" (a user name, each
//                               once), "action" (echo, tone, play or record), "file" (play),
//                               "folder" (record); "enabled" "false" skips the item. The list
//                               ends at the first item without a number.
//   host.chat.relay             "true": a chat message for another agent is sent on to it
//   host.outgoing.action        what a call placed from the console plays and does with what
//                               it hears: "none" (the default: silence), "echo", "tone" or
//                               "record"
//   host.outgoing.folder        "record": the folder that gets one WAV file per such call
// "bridge" calls the incoming call's "to" user on this host and joins the two calls; it rings
// and answers when the called side does, so the delays do not apply to it. "dial-plan" runs
// the service of the number called (after the delays), else bridges the call to the agent of
// that name; a call that reaches no agent so is refused with "not-exists".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

class XMLConfig;

namespace vorn {

enum class IncomingAction { none, echo, tone, play, record, bridge, reject, dial_plan };

// What the host runs on a call, with what it needs.
struct Service {
    std::string number = {};  // in the dial plan
    IncomingAction action = IncomingAction::none;
    std::string file = {};    // play
    std::string folder = {};  // record
};

struct IncomingSettings {
    IncomingAction action = IncomingAction::none;
    std::chrono::milliseconds ring_delay{0};
    std::chrono::milliseconds answer_delay{0};
    std::string file;
    std::string folder;
    std::string reason;
    std::vector<Service> services;  // the dial plan's numbers, in the configuration's order
    bool chat_relay = false;

    // The service of `number` in the dial plan, or null.
    const Service *service(const std::string &number) const;
};

// A name that can only stand for a user of this host: letters, digits and the unreserved
// marks of a SIP user part, nothing that could name another host or parameter.
bool plain_user_name(std::string_view user);

// The name of an action as the configuration writes it.
const char *action_name(IncomingAction action);
// Calls the host places for the console (not those of a bridge).
struct OutgoingSettings {
    IncomingAction action = IncomingAction::none;  // none, echo, tone or record
    std::string folder;
};

// The longest delay accepted: ten minutes.
constexpr std::chrono::milliseconds max_incoming_delay{600000};

// Reads and checks the section: a name or reason it does not know, a delay that is not a whole
// number of milliseconds up to the longest, a file that cannot be played, a folder that
// cannot be written, or a service number that is no plain user name or comes twice give false
// with the reason, naming the key.
bool read_incoming_settings(XMLConfig &config, IncomingSettings *settings, std::string *error);

// Reads and checks "host.outgoing", as the incoming settings are read.
bool read_outgoing_settings(XMLConfig &config, OutgoingSettings *settings, std::string *error);

constexpr std::chrono::milliseconds default_drain_timeout{60000};
constexpr std::chrono::milliseconds max_drain_timeout{86400000};

// "host.drain-timeout", checked as the delays are; the default when it is empty.
bool read_drain_timeout(XMLConfig &config, std::chrono::milliseconds *timeout, std::string *error);

}  // namespace vorn
