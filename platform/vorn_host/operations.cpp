#include "platform/vorn_host/operations.h"

#include <vector>

#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "platform/vorn_host/console.h"
#include "platform/vorn_host/json.h"

namespace vorn {

namespace {

using CommandSlot = void (VORN_Driver::*)(vorn_map *, vorn_map *);

struct DriverOperation {
    const char *name;
    CommandSlot slot;
};

// `execute` is handled on its own: it also returns a flag.
const DriverOperation driver_operations[] = {
    {"execute_reload", &VORN_Driver::execute_reload},
    {"execute_call_start", &VORN_Driver::execute_call_start},
    {"execute_call_answer", &VORN_Driver::execute_call_answer},
    {"execute_call_ringing", &VORN_Driver::execute_call_ringing},
    {"execute_call_progress", &VORN_Driver::execute_call_progress},
    {"execute_call_finished", &VORN_Driver::execute_call_finished},
    {"execute_call_hold", &VORN_Driver::execute_call_hold},
    {"execute_call_resume", &VORN_Driver::execute_call_resume},
    {"execute_call_dtmf", &VORN_Driver::execute_call_dtmf},
    {"execute_call_failed", &VORN_Driver::execute_call_failed},
    {"execute_can_call", &VORN_Driver::execute_can_call},
};

std::string error_line(const std::string &why) {
    return "{\"error\":" + json_string(why) + "}";
}

std::string answer_line(const std::string &operation, const std::string &result) {
    return "{\"op\":" + json_string(operation) + ",\"result\":" + result + "}";
}

// Runs `work` while holding the global lock.
template <typename Work>
void locked(Work &&work) {
    VORN_GlobalLock lock;
    work();
}

}  // namespace

ConsoleAnswer run_console_line(VORN_Driver *driver, const std::string &line) {
    ConsoleLine parsed = parse_console_line(line);
    if (parsed.blank) {
        return {};
    }
    if (!parsed.error.empty()) {
        return {error_line(parsed.error)};
    }
    const std::string &name = parsed.operation;

    if (name == "quit" || name == "channels" || name == "name") {
        if (!parsed.arguments.empty()) {
            return {error_line("'" + name + "' takes no arguments")};
        }
        if (name == "quit") {
            return {"", true};
        }
        if (name == "name") {
            std::string driver_name;
            locked([&] { driver_name = driver->get_driver_name(); });
            return {answer_line(name, json_string(driver_name))};
        }
        std::vector<std::string> channels;
        locked([&] { driver->get_channels_list(&channels); });
        return {answer_line(name, json_array(channels))};
    }

    vorn_map result;
    if (name == "execute") {
        bool returned = false;
        locked([&] { returned = driver->execute(&parsed.arguments, &result); });
        return {"{\"op\":\"execute\",\"returned\":" + std::string(returned ? "true" : "false") +
                ",\"result\":" + json_object(result) + "}"};
    }
    for (const DriverOperation &operation : driver_operations) {
        if (name == operation.name) {
            locked([&] { (driver->*operation.slot)(&parsed.arguments, &result); });
            return {answer_line(name, json_object(result))};
        }
    }
    return {error_line("unknown operation '" + name + "'")};
}

}  // namespace vorn
