// oRTP's log lines on the host's log. The library (through bctoolbox) has one log handler for
// the whole process, which by default writes to standard output: vorn-host keeps that for its
// protocol. Drivers come and go while the handler stays, so this file keeps the one piece of
// process-wide state it needs: the drivers that have started the library, under their own
// mutex. Each line goes to the latest of them still alive; with none, it is dropped.
#include "driver/rtp_log.h"

#include <ortp/ortp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/vorn_driver.h"

namespace {

struct LogWriters {
    std::mutex mutex;
    std::vector<VORN_Driver *> drivers;  // in the order they attached
};

LogWriters &log_writers() {
    static LogWriters writers;
    return writers;
}

const char *host_level(BctbxLogLevel level) {
    switch (level) {
        case BCTBX_LOG_FATAL:
        case BCTBX_LOG_ERROR:
            return "error";
        case BCTBX_LOG_WARNING:
            return "warn";
        case BCTBX_LOG_MESSAGE:
            return "info";
        default:
            return "debug";
    }
}

void write_line(const char *domain, BctbxLogLevel level, const char *format, va_list arguments) {
    char text[1024];
    vsnprintf(text, sizeof text, format, arguments);
    for (size_t end = strlen(text); end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r');) {
        text[--end] = '\0';
    }
    LogWriters &writers = log_writers();
    // Held while the line is written, so that a driver cannot detach and end under it.
    std::lock_guard lock(writers.mutex);
    if (!writers.drivers.empty()) {
        writers.drivers.back()->vorn_log(host_level(level), "%s: %s",
                                         domain != nullptr ? domain : "ortp", text);
    }
}

}  // namespace

void rtp_log_attach(VORN_Driver *driver) {
    static std::once_flag installed;
    std::call_once(installed, [] { bctbx_set_log_handler(write_line); });
    LogWriters &writers = log_writers();
    std::lock_guard lock(writers.mutex);
    writers.drivers.push_back(driver);
}

void rtp_log_detach(VORN_Driver *driver) {
    LogWriters &writers = log_writers();
    std::lock_guard lock(writers.mutex);
    std::erase(writers.drivers, driver);
}
