/*
 * Looks keys up without inserting them, and writes outcomes over whatever the result map already
 * holds.
 */
#include "driver/command_map.h"

std::string command_value(const vorn_map *command, const char *key) {
    const auto found = command->find(key);
    return found == command->end() ? std::string() : found->second;
}

void answer_ok(vorn_map *result) {
    (*result)["_command"] = "ok";
}

// Without a parameter, one already in the result stays.
void answer_error(vorn_map *result, const char *code, const char *parameter) {
    (*result)["_command"] = "error";
    (*result)["code"] = code;
    if (parameter != nullptr) {
        (*result)["parameter"] = parameter;
    }
}
