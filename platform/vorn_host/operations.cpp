/*
 * Parses one console line, runs it against the driver and returns the JSON answer. The host's own
 * words, such as `quit` and `channels`, are handled first, then `execute`, then the table that
 * maps a name or alias to a driver method. The driver is called under the global lock, through
 * locked(), while `quit` and `drain` only set a flag for the caller to act on.
 */
#include "platform/vorn_host/operations.h"

#include <vector>

#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "platform/vorn_host/call_list.h"
#include "platform/vorn_host/console.h"
#include "platform/vorn_host/json.h"

namespace vorn {

namespace {

using CommandSlot = void (VORN_Driver::*)(vorn_map *, vorn_map *);

// One row of the command table. `slot` is a pointer to member, so the listed methods must share
// one signature: arguments first, result second.
struct DriverOperation {
    const char *name;
    const char *alias;  // the console's short name, when it has one
    CommandSlot slot;
    bool names_call;  // "call-id" must name a call the host holds
};

// `execute` is handled on its own: it also returns a flag.
const DriverOperation driver_operations[] = {
    {"execute_reload", nullptr, &VORN_Driver::execute_reload, false},
    {"execute_call_start", "call", &VORN_Driver::execute_call_start, false},
    {"execute_call_answer", "answer", &VORN_Driver::execute_call_answer, true},
    {"execute_call_ringing", "ring", &VORN_Driver::execute_call_ringing, true},
    {"execute_call_progress", "progress", &VORN_Driver::execute_call_progress, true},
    {"execute_call_finished", "hangup", &VORN_Driver::execute_call_finished, true},
    {"execute_call_hold", "hold", &VORN_Driver::execute_call_hold, true},
    {"execute_call_resume", "resume", &VORN_Driver::execute_call_resume, true},
    {"execute_call_dtmf", "dtmf", &VORN_Driver::execute_call_dtmf, true},
    {"execute_call_failed", "refuse", &VORN_Driver::execute_call_failed, true},
    {"execute_can_call", nullptr, &VORN_Driver::execute_can_call, false},
};

// The driver's call commands rely on a live call: the host answers for one it does not hold,
// before the driver sees the command. False with the answer in `result` then.
bool names_live_call(VORN_Driver *driver, const vorn_map &arguments, vorn_map *result) {
    // Runs with the global lock already held by the caller. A `hangup` without "call-id" ends here
    // with the code "missing_parameter".
    const auto call_id = arguments.find("call-id");
    if (call_id == arguments.end()) {
        *result = {{"_command", "error"}, {"code", "missing_parameter"}, {"parameter", "call-id"}};
        return false;
    }
    if (!driver->call_exists(call_id->second)) {
        *result = {{"_command", "error"}, {"code", "unknown_call"}};
        return false;
    }
    return true;
}

std::string error_line(const std::string &why) {
    return "{\"error\":" + json_string(why) + "}";
}

// `result` goes in as it stands, so it must already be JSON text; only the operation name is
// quoted here.
std::string answer_line(const std::string &operation, const std::string &result) {
    return "{\"op\":" + json_string(operation) + ",\"result\":" + result + "}";
}

// Runs `work` while holding the global lock.
template <typename Work>
void locked(Work &&work) {
    // Lives until the end of the block, so `work` runs to its end before the lock goes.
    VORN_GlobalLock lock;
    work();
}

}  // namespace

ConsoleAnswer run_console_line(VORN_Driver *driver, const std::string &line) {
    ConsoleLine parsed = parse_console_line(line);
    // The answer's text stays empty, and the console prints nothing for it.
    if (parsed.blank) {
        return {};
    }
    if (!parsed.error.empty()) {
        return {error_line(parsed.error)};
    }
    const std::string &name = parsed.operation;

    if (name == "quit" || name == "drain" || name == "channels" || name == "name" ||
        name == "calls") {
        // Refused rather than ignored, so `quit` with a stray argument does not stop the host.
        if (!parsed.arguments.empty()) {
            return {error_line("'" + name + "' takes no arguments")};
        }
        if (name == "quit") {
            // There is no text to print: the caller sees the flag and signals the main thread.
            return {.json = "", .quit = true};
        }
        if (name == "drain") {
            return {.json = "", .drain = true};
        }
        if (name == "name") {
            std::string driver_name;
            // The name is copied out under the lock, and the JSON is built once it is released.
            locked([&] { driver_name = driver->get_driver_name(); });
            return {answer_line(name, json_string(driver_name))};
        }
        if (name == "calls") {
            std::string calls;
            locked([&] { calls = calls_json(*driver); });
            return {answer_line(name, calls)};
        }
        std::vector<std::string> channels;
        locked([&] { driver->get_channels_list(&channels); });
        return {answer_line(name, json_array(channels))};
    }

    vorn_map result;
    if (name == "execute") {
        bool returned = false;
        // The driver's flag is reported beside the result, so a false return still shows whatever
        // the driver put in the map.
        locked([&] { returned = driver->execute(&parsed.arguments, &result); });
        return {"{\"op\":\"execute\",\"returned\":" + std::string(returned ? "true" : "false") +
                ",\"result\":" + json_object(result) + "}"};
    }
    for (const DriverOperation &operation : driver_operations) {
        if (name == operation.name || (operation.alias != nullptr && name == operation.alias)) {
            // The check and the command run under one hold of the lock, so no other thread that
            // takes it can act on the call between them. When the check fails, `result` already
            // holds the answer and the driver's method is not called.
            locked([&] {
                if (!operation.names_call || names_live_call(driver, parsed.arguments, &result)) {
                    (driver->*operation.slot)(&parsed.arguments, &result);
                }
            });
            // `name` is the word as typed, so `hangup` is answered with the op "hangup", not
            // "execute_call_finished".
            return {answer_line(name, json_object(result))};
        }
    }
    return {error_line("unknown operation '" + name + "'")};
}

}  // namespace vorn
