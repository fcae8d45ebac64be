// Loopback ports for tests.
#pragma once

// A free UDP port on 127.0.0.1 at the time of the call.
int free_udp_port();
