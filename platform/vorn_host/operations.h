// What vorn-host does with a console line: calls a driver operation (holding the global lock,
// as the driver expects of its command operations) or runs a host command ("name",
// "channels", "calls", "quit", "drain"), and gives the one JSON line that answers it (none for
// "quit" and "drain", which the program carries out). The call
// operations also go by short names ("call", "answer", "ring", "progress", "hangup", "hold",
// "resume", "dtmf", "refuse"); the answer's "op" is the name as typed. An operation on a call
// ("call-id") that the host does not hold is answered by the host with "code" =
// "unknown_call", and the driver never sees it.
#pragma once

#include <string>

class VORN_Driver;

namespace vorn {

struct ConsoleAnswer {
    std::string json;    // the answer line without its line feed; empty for a blank line
    bool quit = false;   // the "quit" command
    bool drain = false;  // the "drain" command: a graceful stop
};

ConsoleAnswer run_console_line(VORN_Driver *driver, const std::string &line);

}  // namespace vorn
