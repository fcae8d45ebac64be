// The stub driver (tests/fixtures/stub_driver.h) as a driver module vorn-host loads.
#include "tests/fixtures/stub_driver.h"

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT VORN_Driver *driver_create() {
    VORN_Driver *driver = new StubDriver();
    driver->set_init_result(driver->init());
    return driver;
}

STUB_EXPORT int driver_destroy(VORN_Driver *driver) {
    delete static_cast<StubDriver *>(driver);
    return 0;
}
