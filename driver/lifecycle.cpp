// Construction, start-up and destruction of the driver.
#include <pthread.h>

#include <ortp/ortp.h>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "driver/rtp_log.h"

namespace {

// The SIP trace of "trace.enabled": the open file, or null when it is off or cannot be opened.
FILE *start_trace(VORN_Driver_SIP &driver) {
    XMLConfig *config = driver.config;
    if (config->get_value("trace.enabled") != "true") {
        return nullptr;
    }
    const std::string file = config->get_value("trace.file");
    FILE *trace = fopen(file.c_str(), "w");
    if (trace == nullptr) {
        driver.vorn_log("error", "Cannot use trace on file '%s'", file.c_str());
        return nullptr;
    }
    driver.vorn_log("info", "Trace on file '%s'", file.c_str());
    int level = read_number(config->get_value("trace.level"));
    if (level < 0) {
        level = 6;
    }
    sipua::trace_start(level, trace);
    return trace;
}

void stop_trace(FILE *trace) {
    if (trace == nullptr) {
        return;
    }
    sipua::trace_stop();
    fclose(trace);
}

}  // namespace

VORN_Driver_SIP::VORN_Driver_SIP() : sip(std::make_unique<sipua::Stack>()) {
    vorn_log("info", "Driver created");
}

static void *events_manager_starter(void *argument) {
    static_cast<VORN_Driver_SIP *>(argument)->events_manager();
    return nullptr;
}

int VORN_Driver_SIP::init() {
    vorn_log("info", "Initializing driver");
    if (reload_config() != 0) {
        return -1;
    }
    trace_file = start_trace(*this);
    if (sip_load_payloads() != 0) {
        return -1;
    }

    if (sip->init() != 0) {
        vorn_log("error", "Cannot start eXosip");
        return -1;
    }

    // The handler first, so that not even the library's start-up writes to standard output.
    rtp_log_attach(this);
    ortp_init();
    ortp_scheduler_init();
    ortp_set_log_level_mask(nullptr, ORTP_MESSAGE | ORTP_WARNING | ORTP_ERROR);

    sip_remove_dump_temporaries();
    vorn_map settings;
    apply_config(&settings, &settings);

    // Cleared here rather than by the loop itself, so that a destructor running before the
    // thread is scheduled cannot have its stop request overwritten.
    events_stop = false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, events_manager_starter, this) != 0) {
        vorn_log("error", "Cannot start event manager thread");
        return -1;
    }
    events_thread = thread;
    return 0;
}

VORN_Driver_SIP::~VORN_Driver_SIP() {
    if (events_thread != 0) {
        events_stop = true;
        pthread_join(events_thread, nullptr);
        vorn_log("info", "Event listener has been stopped");
    }
    // No REGISTER is handled any more: what the dump's writer still holds goes to the file.
    sip_close_registry();
    vorn_log("info", "Driver destroyed");
    // The layer stops first: no event can arrive for the tables released below.
    sip->quit();
    stop_trace(trace_file);
    trace_file = nullptr;
    release_media();
    aor_table.clear();
    // Codec objects and their plug-ins live as long as the process.
    plugin_handles.clear();
    codec_table.clear();
    payload_list.clear();
    rtp_log_detach(this);
}
