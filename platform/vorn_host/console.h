// vorn-host's console lines: an operation name, then key=value words. A value may be
// double-quoted, with \" and \\ as its only escapes.
#pragma once

#include <string>

#include "host/vorn_map.h"

namespace vorn {

struct ConsoleLine {
    bool blank = false;  // nothing but white space: no command, no answer
    std::string error;   // why the line cannot be parsed; empty when it can
    std::string operation;
    vorn_map arguments;  // a repeated key keeps its last value
};

ConsoleLine parse_console_line(const std::string &line);

}  // namespace vorn
