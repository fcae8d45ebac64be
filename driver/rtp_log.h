// oRTP's log lines on the host's log, through the drivers that have started the library.
#pragma once

class VORN_Driver;

// Installs the library's log handler (once per process) and makes `driver` the one that
// writes its lines, until it detaches.
void rtp_log_attach(VORN_Driver *driver);
// From now on `driver` writes no line of the library; returns once a line it is writing is
// written. Does nothing for a driver that is not attached.
void rtp_log_detach(VORN_Driver *driver);
