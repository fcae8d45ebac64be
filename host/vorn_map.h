// Command, result and event maps: ordered maps from text to text.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> vorn_map;
