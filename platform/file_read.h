// Reading a whole regular file into memory.
#pragma once

#include <string>

namespace vorn {

// False with the reason (the system's error text, or "is a directory") when it cannot.
bool read_whole_file(const std::string &path, std::string *content, std::string *error);

}  // namespace vorn
