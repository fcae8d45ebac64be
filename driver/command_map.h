// What every command operation shares: reading a key of the command map and writing the
// outcome into the result map ("_command" = "ok", or "error" with "code" and, where one key
// is at fault, "parameter").
#pragma once

#include <string>

#include "host/vorn_map.h"

// The value of `key`; an absent key reads as empty.
std::string command_value(const vorn_map *command, const char *key);

void answer_ok(vorn_map *result);
// `parameter` is written only when given.
void answer_error(vorn_map *result, const char *code, const char *parameter = nullptr);
