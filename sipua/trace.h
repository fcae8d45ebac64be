// The layer's own trace lines: the messages the instances send and receive.
#pragma once

#include <cstddef>

namespace sipua {

// Writes one message to the trace when the trace is on; `what` says which way it went.
void trace_message(const char *what, const char *host, int port, const char *text, size_t length);

}  // namespace sipua
