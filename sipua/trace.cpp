// The trace: osip's own lines and the messages the instances send and receive.
//
// osip's trace is process-wide and prints to standard output unless a trace function is
// installed, so this file keeps the one piece of process-wide state the layer has: the
// trace file and level, under their own mutex.
#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "sipua/sipua.h"
#include "sipua/trace.h"

namespace sipua {
namespace {

struct TraceState {
    std::mutex mutex;
    FILE *file = nullptr;  // the caller's; null while the trace is off
    int level = 0;
};

TraceState &trace_state() {
    static TraceState state;
    return state;
}

// The level of the message lines: osip's INFO1, so that the default level shows them.
const int message_level = TRACE_LEVEL4;

void write_osip_line(const char *file_name, int line, osip_trace_level_t level, const char *format,
                     va_list arguments) {
    TraceState &state = trace_state();
    std::lock_guard lock(state.mutex);
    if (state.file == nullptr || static_cast<int>(level) >= state.level) {
        return;
    }
    fprintf(state.file, "| %d | <%s:%d> ", static_cast<int>(level), file_name, line);
    vfprintf(state.file, format, arguments);
    fflush(state.file);
}

// Hands osip the function and the levels it should call it for: those below the configured
// level, as osip_trace_initialize enables them; `state.mutex` held.
void install_function(const TraceState &state) {
    const int osip_level = state.file == nullptr ? TRACE_LEVEL0 : state.level;
    osip_trace_initialize_func(static_cast<osip_trace_level_t>(osip_level), write_osip_line);
}

}  // namespace

void trace_install() {
    TraceState &state = trace_state();
    std::lock_guard lock(state.mutex);
    install_function(state);
}

void trace_start(int level, FILE *file) {
    TraceState &state = trace_state();
    std::lock_guard lock(state.mutex);
    state.file = file;
    state.level =
        std::clamp(level, static_cast<int>(TRACE_LEVEL0), static_cast<int>(END_TRACE_LEVEL));
    install_function(state);
}

void trace_stop() {
    TraceState &state = trace_state();
    std::lock_guard lock(state.mutex);
    state.file = nullptr;
    install_function(state);
}

void trace_message(const char *what, const char *host, int port, const char *text, size_t length) {
    TraceState &state = trace_state();
    std::lock_guard lock(state.mutex);
    if (state.file == nullptr || message_level >= state.level) {
        return;
    }
    fprintf(state.file, "| %d | %s %s:%d (%zu bytes)\n%.*s\n", message_level, what, host, port,
            length, static_cast<int>(length), text);
    fflush(state.file);
}

}  // namespace sipua
