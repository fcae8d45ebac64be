// Process-wide helpers of the host platform.
#pragma once

#include <string>

// The one process-wide recursive lock that guards the driver's tables and the host's call
// table. The host holds it around every command operation; the driver's event loop holds it
// around each turn.
void vorn_lock();
void vorn_unlock();

std::string string_tolower(std::string text);
std::string string_toupper(std::string text);
std::string int2str(int value);

// Installation base directory (bin/, lib/, libexec/, etc/, var/ below it).
extern char *CORE_PATH_BASE;
