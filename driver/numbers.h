// Numbers in configuration values and SIP headers are read the way atoi reads them: optional
// leading blanks and sign, then decimal digits; no digits give 0. Unlike atoi, the value
// saturates at the limits of a 32-bit integer instead of overflowing.
#pragma once

#include <string>

int read_number(const std::string &text);
