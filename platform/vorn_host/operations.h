// What vorn-host does with a console line: calls a driver operation (holding the global lock,
// as the driver expects of its command operations) or runs a host command, and gives the one
// JSON line that answers it.
#pragma once

#include <string>

class VORN_Driver;

namespace vorn {

struct ConsoleAnswer {
    std::string json;   // the answer line without its line feed; empty for a blank line
    bool quit = false;  // the "quit" command
};

ConsoleAnswer run_console_line(VORN_Driver *driver, const std::string &line);

}  // namespace vorn
