// The driver's life: entry points, start-up results, the generic command dispatch, and the
// log lines of destruction.
#include <gtest/gtest.h>

#include "driver/driver_sip.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/unit/driver/driver_config.h"

// C linkage leaves the parameter types out of the symbol, so a declaration here that no longer
// matches the definition would still link.
extern "C" VORN_Driver *driver_create();
extern "C" int driver_destroy(VORN_Driver *driver);

TEST(DriverEntry, DestroyingNullDoesNothing) {
    EXPECT_EQ(driver_destroy(nullptr), 0);
}

TEST(DriverEntry, CreateStartsAndDestroyStopsTheEventLoop) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver *driver = driver_create();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->get_init_result(), 0);
    EXPECT_EQ(driver->get_driver_name(), "sip");
    EXPECT_EQ(driver_destroy(driver), 0);
    EXPECT_TRUE(host.has_log("Driver created", "info"));
    EXPECT_TRUE(host.has_log("Initializing driver", "info"));
    EXPECT_TRUE(host.has_log("Events manager started", "debug"));
    EXPECT_TRUE(host.has_log("Event listener has been stopped", "info"));
    EXPECT_TRUE(host.has_log("Driver destroyed", "info"));
}

TEST(DriverEntry, InitFailsWhenTheConfigurationCannotBeRead) {
    vorn::CapturingHost host;
    host.set_config_path("/nonexistent/sip.xml");
    VORN_Driver *driver = driver_create();
    // A failed start still yields a driver: the failure shows in get_init_result(), and the object
    // is destroyed like a started one.
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->get_init_result(), -1);
    driver_destroy(driver);
    EXPECT_TRUE(host.has_log("Driver destroyed"));
    // The event loop was not started, so neither its start line nor its stop line may appear,
    // although the destruction itself is logged.
    EXPECT_FALSE(host.has_log("Event listener has been stopped"));
    EXPECT_FALSE(host.has_log("Events manager started"));
}

TEST(DriverExecute, DispatchesOnlyItsOwnCommandsByExactName) {
    vorn::CapturingHost host(driver_config(""));
    VORN_Driver_SIP driver;
    // Only the map without entries returns true; a map that has a `_command`, even an empty one,
    // returns false here.
    struct Case {
        vorn_map command;
        bool returned;
    } cases[] = {
        {{}, true},
        {{{"_command", "SHOW_REGISTRY"}}, false},
        {{{"_command", "Show_Registry"}}, false},
        {{{"_command", "dial"}}, false},
        {{{"_command", ""}}, false},
    };
    VORN_GlobalLock lock;
    for (Case &c : cases) {
        // The entry placed here lets the comparison below catch a result that was cleared or
        // overwritten, as well as one that was added to.
        vorn_map result{{"untouched", "yes"}};
        EXPECT_EQ(driver.execute(&c.command, &result), c.returned);
        EXPECT_EQ(result, (vorn_map{{"untouched", "yes"}}));
    }
}
