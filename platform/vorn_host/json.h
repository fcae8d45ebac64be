// The JSON text of vorn-host's console answers and events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vorn_map.h"

namespace vorn {

// A JSON string literal. Valid UTF-8 passes as it is; control characters, and each byte that
// is not part of a valid UTF-8 sequence, are written as \u00XX.
std::string json_string(std::string_view text);
std::string json_object(const vorn_map &map);
std::string json_array(const std::vector<std::string> &items);

}  // namespace vorn
