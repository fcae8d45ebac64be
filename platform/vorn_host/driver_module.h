// The driver plug-in as vorn-host loads it: <base>/libexec/drivers/sip.so and its two entry
// points.
#pragma once

#include <string>

class VORN_Driver;

namespace vorn {

struct DriverModule {
    VORN_Driver *(*create)() = nullptr;
    int (*destroy)(VORN_Driver *) = nullptr;
};

// Opens the file and resolves both entry points; false with a message naming the file and
// the reason. The module stays loaded for the life of the process.
bool load_driver_module(const std::string &path, DriverModule *module, std::string *error);

}  // namespace vorn
