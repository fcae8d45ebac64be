/*
 * Sends log lines to standard error and JSON lines to standard output, then hands events to the
 * optional applications and relay. Log text goes through log_line, which escapes it before it is
 * written. Each stream has its own lock, held just for the write, so an application called after
 * the printing can print in its turn without a deadlock.
 */
#include "platform/vorn_host/console_host.h"

#include <cstdio>

#include "platform/vorn_host/call_applications.h"
#include "platform/vorn_host/chat_relay.h"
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

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays legible. A line feed (0x0A) becomes the
// four characters \x0a.
void append_printable(std::string &out, const std::string &text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string log_line(const std::string &level, const std::string &text) {
    std::string line;
    append_printable(line, level);
    line += ": ";
    append_printable(line, text);
    return line;
}

ConsoleHost::ConsoleHost(int lowest_level, CallApplications *applications, ChatRelay *relay)
    : lowest_level(lowest_level), applications(applications), relay(relay) {}

// Done here because, once this body ends, the locks are destroyed and virtual calls no longer
// reach these overrides.
ConsoleHost::~ConsoleHost() {
    stop_delivery();
}

void ConsoleHost::on_log(const std::string &level, const std::string &text) {
    // An unknown level ranks as info (2): it appears when lowest_level is 0 to 2 and is dropped at
    // 3 or 4.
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
    if (applications != nullptr) {
        applications->on_event(event);
    }
    if (relay != nullptr) {
        relay->on_event(event);
    }
}

void ConsoleHost::on_call_event(const std::string &call_id, const std::string &name) {
    print("{\"call-event\":" + json_string(name) + ",\"call-id\":" + json_string(call_id) + "}");
    if (applications != nullptr) {
        applications->on_call_event(call_id, name);
    }
}

void ConsoleHost::on_call_ended(VORN_Call &call) {
    if (applications != nullptr) {
        applications->on_call_ended(call);
    }
}

void ConsoleHost::print(const std::string &line) {
    // The lock spans all three calls, or another thread's text could land between a line and its
    // line feed.
    std::lock_guard<std::mutex> guard(output_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ConsoleHost::print_log(const std::string &level, const std::string &text) {
    const std::string line = log_line(level, text) + '\n';
    std::lock_guard<std::mutex> guard(log_lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vorn
