// Process-wide helpers of the host platform.
#pragma once

#include <string>

// The one process-wide recursive lock that guards the driver's tables and the host's call
// table. The host holds it around every command operation; the driver's event loop holds it
// around each turn.
void vorn_lock();
void vorn_unlock();
// Whether the calling thread holds the global lock (for assertions).
bool vorn_lock_held();

// Holds the global lock for its scope, so that no return or exception leaves it taken.
class VORN_GlobalLock {
  public:
    VORN_GlobalLock() { vorn_lock(); }
    ~VORN_GlobalLock() { vorn_unlock(); }
    VORN_GlobalLock(const VORN_GlobalLock &) = delete;
    VORN_GlobalLock &operator=(const VORN_GlobalLock &) = delete;
};

std::string string_tolower(std::string text);
std::string string_toupper(std::string text);
std::string int2str(int value);

// Installation base directory (bin/, lib/, libexec/, etc/, var/ below it).
extern char *CORE_PATH_BASE;
