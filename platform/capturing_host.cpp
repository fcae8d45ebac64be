/*
 * Records what reaches the host so that a test can query it or block until it arrives. The
 * handlers append under `lock` and then notify `changed`; the waits scan the lists again under the
 * same lock. Events and call events each have a parallel list of taken flags, so a successful wait
 * uses up one entry, while a log wait uses up nothing. The object also owns a temporary
 * configuration file, from construction to destruction.
 */
#include "platform/capturing_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vorn {

namespace {

std::string make_temp_file() {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vorn-config-XXXXXX.xml";
    // The 4 is the length of ".xml" after the six X characters. mkstemps replaces those in place,
    // so `pattern` then holds the real name.
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) {
        std::perror("CapturingHost: mkstemps");
        std::abort();  // a test host without its file cannot do anything useful
    }
    // Only the created file is needed: set_config_text opens it again by name.
    close(fd);
    return pattern;
}

}  // namespace

CapturingHost::CapturingHost(const std::string &config_xml) : file(make_temp_file()) {
    // Written before the context is installed, so a driver that binds to it finds the file filled.
    set_config_text(config_xml);
    set_config_path(file);
    install_host_context(this);
}

CapturingHost::~CapturingHost() {
    // A different context installed in the meantime stays in place.
    if (host_context() == this) {
        install_host_context(nullptr);
    }
    // Queued events still reach the handlers here; in the base destructor it would be too late, as
    // the handlers and lists are gone by then.
    stop_delivery();
    std::remove(file.c_str());
}

void CapturingHost::set_config_text(const std::string &config_xml) {
    std::ofstream out(file, std::ios::trunc);
    out << config_xml;
}

void CapturingHost::on_log(const std::string &level, const std::string &text) {
    {
        std::lock_guard<std::mutex> guard(lock);
        log_lines.push_back({level, text});
    }
    changed.notify_all();
}

void CapturingHost::on_event(const vorn_map &event) {
    {
        std::lock_guard<std::mutex> guard(lock);
        event_list.push_back(event);
        event_taken.push_back(false);
    }
    changed.notify_all();
}

void CapturingHost::on_call_event(const std::string &call_id, const std::string &name) {
    {
        std::lock_guard<std::mutex> guard(lock);
        call_event_list.emplace_back(call_id, name);
        call_event_taken.push_back(false);
    }
    changed.notify_all();
}

std::vector<LogLine> CapturingHost::logs() {
    std::lock_guard<std::mutex> guard(lock);
    return log_lines;
}

size_t CapturingHost::count_log(const std::string &text, const std::string &level) {
    std::lock_guard<std::mutex> guard(lock);
    size_t count = 0;
    for (const LogLine &line : log_lines) {
        if (line.text == text && (level.empty() || line.level == level)) {
            ++count;
        }
    }
    return count;
}

bool CapturingHost::wait_log(const std::string &text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        for (const LogLine &line : log_lines) {
            if (line.text == text) {
                return true;
            }
        }
        return false;
    });
}

std::vector<vorn_map> CapturingHost::events() {
    std::lock_guard<std::mutex> guard(lock);
    return event_list;
}

std::optional<vorn_map> CapturingHost::wait_event(const std::string &name,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    std::optional<vorn_map> found;
    // The predicate runs with `lock` held, also before the first wait, so events recorded earlier
    // count. It has a side effect: with two "ringing" events recorded, the first call takes index
    // 0, the second index 1, and a third waits out the timeout and returns nullopt.
    changed.wait_for(guard, timeout, [&] {
        for (size_t i = 0; i < event_list.size(); ++i) {
            auto it = event_list[i].find("event");
            if (!event_taken[i] && it != event_list[i].end() && it->second == name) {
                event_taken[i] = true;
                found = event_list[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::pair<std::string, std::string>> CapturingHost::call_events() {
    std::lock_guard<std::mutex> guard(lock);
    return call_event_list;
}

bool CapturingHost::wait_call_event(const std::string &call_id, const std::string &name,
                                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        for (size_t i = 0; i < call_event_list.size(); ++i) {
            if (!call_event_taken[i] && call_event_list[i].first == call_id &&
                call_event_list[i].second == name) {
                call_event_taken[i] = true;
                return true;
            }
        }
        return false;
    });
}

void CapturingHost::clear() {
    std::lock_guard<std::mutex> guard(lock);
    // Lists and flags are emptied together, or old flags would mark new entries as taken.
    log_lines.clear();
    event_list.clear();
    event_taken.clear();
    call_event_list.clear();
    call_event_taken.clear();
}

}  // namespace vorn
