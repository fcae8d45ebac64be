#include "platform/vorn_host/console_host.h"

#include <cstdio>

#include "platform/vorn_host/json.h"

namespace vorn {

int log_level_rank(const std::string &level) {
    static const char *const levels[] = {"trace", "debug", "info", "warn", "error"};
    for (int rank = 0; rank < static_cast<int>(std::size(levels)); ++rank) {
        if (level == levels[rank]) {
            return rank;
        }
    }
    return -1;
}

ConsoleHost::ConsoleHost(int lowest_level) : lowest_level(lowest_level) {}

ConsoleHost::~ConsoleHost() {
    stop_delivery();
}

void ConsoleHost::on_log(const std::string &level, const std::string &text) {
    int rank = log_level_rank(level);
    if (rank < 0) {
        rank = log_level_rank("info");  // a level we do not know is still shown
    }
    if (rank >= lowest_level) {
        print_log(level, text);
    }
}

void ConsoleHost::on_event(const vorn_map &event) {
    print("{\"event\":" + json_object(event) + "}");
}

void ConsoleHost::on_call_event(const std::string &call_id, const std::string &name) {
    print("{\"call-event\":" + json_string(name) + ",\"call-id\":" + json_string(call_id) + "}");
}

void ConsoleHost::print(const std::string &line) {
    std::lock_guard<std::mutex> guard(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ConsoleHost::print_log(const std::string &level, const std::string &text) {
    std::lock_guard<std::mutex> guard(log_lock);
    std::fprintf(stderr, "%s: %s\n", level.c_str(), text.c_str());
    std::fflush(stderr);
}

}  // namespace vorn
