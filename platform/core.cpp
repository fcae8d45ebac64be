// The process-wide lock, the text helpers and the installation base.
#include <dlfcn.h>
#include <limits.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <utility>
#include <vector>

#include "host/vorn_core.h"
#include "platform/lock_release.h"
#include "platform/ticket_lock.h"

namespace {

vorn::TicketLock &global_lock() {
    static vorn::TicketLock lock;
    return lock;
}

// How deep the calling thread holds the global lock: the lock itself is taken by the outermost
// hold only.
thread_local int global_lock_depth = 0;

// What runs when the calling thread's outermost hold ends; kept with its room between holds.
thread_local std::vector<std::pair<void (*)(void *), void *>> work_after_unlock;

// The folder above the one holding this library: <base>/lib/libvorn_platform.so gives <base>,
// in the build tree as in an installation. A host program may set another base. The text
// lives as long as the process, in storage that needs no freeing.
char *default_base() {
    static char storage[PATH_MAX];
    Dl_info info{};
    std::string base = ".";
    if (dladdr(reinterpret_cast<void *>(&default_base), &info) != 0 && info.dli_fname != nullptr) {
        char *real = realpath(info.dli_fname, nullptr);
        if (real != nullptr) {
            std::string file = real;
            std::free(real);
            const size_t lib_dir = file.rfind('/');
            const size_t base_end =
                lib_dir == std::string::npos ? std::string::npos : file.rfind('/', lib_dir - 1);
            if (base_end != std::string::npos) {
                base = base_end == 0 ? "/" : file.substr(0, base_end);
            }
        }
    }
    snprintf(storage, sizeof storage, "%s", base.c_str());
    return storage;
}

}  // namespace

char *CORE_PATH_BASE = default_base();

void vorn_lock() {
    if (global_lock_depth == 0) {
        global_lock().lock();
    }
    ++global_lock_depth;
}

void vorn_unlock() {
    --global_lock_depth;
    if (global_lock_depth > 0) {
        return;
    }
    global_lock().unlock();
    if (!work_after_unlock.empty()) {
        for (const auto &[work, argument] : work_after_unlock) {
            work(argument);
        }
        work_after_unlock.clear();
    }
}

void vorn::after_global_unlock(void (*work)(void *), void *argument) {
    if (global_lock_depth == 0) {
        work(argument);
        return;
    }
    const std::pair<void (*)(void *), void *> entry(work, argument);
    for (const auto &due : work_after_unlock) {
        if (due == entry) {
            return;
        }
    }
    work_after_unlock.push_back(entry);
}

bool vorn_lock_held() {
    return global_lock_depth > 0;
}

std::string string_tolower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string string_toupper(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string int2str(int value) {
    return std::to_string(value);
}
