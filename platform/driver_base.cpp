// The VORN_Driver base: the host operations a driver calls, and the defaults of its slots.
#include <cstdarg>

#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "platform/host_context.h"
#include "platform/text_format.h"

namespace {

// Accepts a null result; a caller that tests "_command" for "ok" sees a failure.
void not_implemented(vorn_map *result) {
    if (result != nullptr) {
        (*result)["_command"] = "error";
        (*result)["code"] = "not_implemented";
    }
}

}  // namespace

// The host is picked once: a context installed later does not affect this driver, so the one bound
// here must outlive it.
VORN_Driver::VORN_Driver() : config(new XMLConfig()), host(vorn::host_context()) {}

// Each call is deleted once: call_destroy2 takes a call out of `calls` before queuing it, so those
// that cancel_disposals deletes are not among the ones left in the table.
VORN_Driver::~VORN_Driver() {
    // Calls whose disposal is still queued would otherwise reach a driver that is gone.
    host->cancel_disposals(this);
    for (auto &[id, call] : calls) {
        delete call;
    }
    calls.clear();
    delete config;
}

int VORN_Driver::init() {
    return 0;
}

std::string VORN_Driver::get_driver_name() {
    return {};
}

void VORN_Driver::get_channels_list(std::vector<std::string> *list) {
    if (list != nullptr) {
        // Names the caller had in the list do not remain.
        list->clear();
    }
}

bool VORN_Driver::execute(vorn_map *, vorn_map *result) {
    not_implemented(result);
    return false;
}

void VORN_Driver::execute_reload(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_start(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_answer(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_ringing(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_progress(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_finished(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_hold(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_resume(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_dtmf(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_call_failed(vorn_map *, vorn_map *result) {
    not_implemented(result);
}
void VORN_Driver::execute_can_call(vorn_map *, vorn_map *result) {
    not_implemented(result);
}

void VORN_Driver::call_dispose(VORN_Call *call) {
    // The delivery thread arrives here without the global lock, so the deletion takes it.
    VORN_GlobalLock lock;
    call_dispose2(call);
}

void VORN_Driver::call_destroy(std::string call_id) {
    call_destroy2(std::move(call_id));
}

void VORN_Driver::vorn_log(const char *level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vorn::vformat(format, args);
    va_end(args);
    // Runs on the calling thread and not through the queue, so a log line can overtake events
    // raised before it.
    host->on_log(level != nullptr ? level : "", text);
}

int VORN_Driver::reload_config() {
    // Any non-zero result of load becomes -1.
    return config->load(host->config_path()) == 0 ? 0 : -1;
}

XMLConfig *VORN_Driver::get_config() {
    return config;
}

void VORN_Driver::raise_event(vorn_map *event) {
    if (event != nullptr) {
        // post_event takes the map by value, so the caller keeps its own and may free it on
        // return.
        host->post_event(*event);
    }
}

void VORN_Driver::raise_call_event(std::string call_id, std::string event) {
    host->post_call_event(std::move(call_id), std::move(event));
}

VORN_Call *VORN_Driver::get_call(std::string call_id) {
    auto found = calls.find(call_id);
    // find, unlike operator[], adds no null entry for an unknown id.
    return found == calls.end() ? nullptr : found->second;
}

bool VORN_Driver::call_exists(std::string call_id) {
    return get_call(std::move(call_id)) != nullptr;
}

// Called with the global lock held, like every access to `calls`.
void VORN_Driver::call_destroy2(std::string call_id) {
    auto found = calls.find(call_id);
    if (found == calls.end()) {
        return;
    }
    VORN_Call *call = found->second;
    // Removed before the disposal is queued, so get_call no longer finds it and a second destroy
    // of the same id returns above without queuing it twice.
    calls.erase(found);
    if (call != nullptr) {
        host->post_dispose(this, call);
    }
}

void VORN_Driver::call_dispose2(VORN_Call *call) {
    delete call;
}

void VORN_Driver::set_init_result(int result) {
    init_result = result;
}

int VORN_Driver::get_init_result() const {
    return init_result;
}
