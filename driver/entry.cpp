// The two entry points the host resolves by their plain names.
#include <new>

#include "driver/driver_sip.h"

#define VORN_EXPORT extern "C" __attribute__((visibility("default")))

// The driver is returned whatever init reported; the host reads the result back through
// get_init_result.
VORN_EXPORT VORN_Driver *driver_create() {
    VORN_Driver_SIP *driver = new (std::nothrow) VORN_Driver_SIP();
    if (driver == nullptr) {
        return nullptr;
    }
    VORN_Driver *base = driver;
    base->set_init_result(base->init());
    return driver;
}

VORN_EXPORT int driver_destroy(VORN_Driver *driver) {
    delete static_cast<VORN_Driver_SIP *>(driver);
    return 0;
}
