// Construction, start-up and destruction of the driver.
#include <pthread.h>

#include <ortp/ortp.h>

#include "driver/driver_sip.h"
#include "driver/rtp_log.h"

VORN_Driver_SIP::VORN_Driver_SIP() {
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
    start_trace();
    if (sip_load_payloads() != 0) {
        return -1;
    }

    sip = std::make_unique<sipua::Stack>();
    if (sip->init() != 0) {
        sip.reset();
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
    vorn_log("info", "Driver destroyed");
    // The layer goes first: no event can arrive for the tables released below.
    sip.reset();
    stop_trace();
    release_media();
    aor_table.clear();
    // Codec objects and their plug-ins live as long as the process.
    plugin_handles.clear();
    codec_table.clear();
    payload_list.clear();
    rtp_log_detach(this);
}
