/*
 * Opens a shared object with the dynamic loader and looks up its two entry points, handing them
 * over only when both are found.
 */
#include "platform/vorn_host/driver_module.h"

#include <dlfcn.h>

namespace vorn {

namespace {

std::string loader_error() {
    const char *text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

bool load_driver_module(const std::string &path, DriverModule *module, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = "Cannot load driver '" + path + "': " + loader_error();
        return false;
    }
    const auto resolve = [&](const char *name) -> void * {
        // Drops any older loader message, so that the text read after a failed lookup belongs to
        // this name.
        dlerror();
        void *symbol = dlsym(handle, name);
        if (symbol == nullptr && error->empty()) {
            *error =
                "Driver '" + path + "' lacks the entry point '" + name + "': " + loader_error();
        }
        return symbol;
    };
    // resolve() writes only into an empty error, so the first missing name is the one reported.
    error->clear();
    void *create = resolve("driver_create");
    void *destroy = resolve("driver_destroy");
    if (create == nullptr || destroy == nullptr) {
        dlclose(handle);
        return false;
    }
    module->create = reinterpret_cast<VORN_Driver *(*)()>(create);
    module->destroy = reinterpret_cast<int (*)(VORN_Driver *)>(destroy);
    return true;
}

}  // namespace vorn
