// printf-style formatting into a std::string, for the host operations that take a format.
#pragma once

#include <cstdarg>
#include <string>

namespace vorn {

std::string vformat(const char *format, va_list args);

}  // namespace vorn
