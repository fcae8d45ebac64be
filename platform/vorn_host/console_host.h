// vorn-host's host context: log lines go to standard error as "LEVEL: message" (those below
// the chosen level are dropped), answers, events and call events to standard output as JSON
// lines, one writer at a time. Events and call events, once printed, and ended calls go on to
// the host's call applications; events also go to its chat relay.
#pragma once

#include <mutex>
#include <string>

#include "platform/host_context.h"

namespace vorn {

// The levels in order; -1 for a name that is none of them.
int log_level_rank(const std::string &level);

// "LEVEL: message" as printed, with control characters written as \xNN (tabs kept): a message
// may quote what a peer sent, which must neither split the line nor reach a terminal as a
// control sequence.
std::string log_line(const std::string &level, const std::string &text);

class CallApplications;
class ChatRelay;

class ConsoleHost : public HostContext {
  public:
    // `applications` and `relay` (none: printing only) must outlive the context.
    ConsoleHost(int lowest_level, CallApplications *applications, ChatRelay *relay = nullptr);
    ~ConsoleHost() override;

    void on_log(const std::string &level, const std::string &text) override;
    void on_event(const vorn_map &event) override;
    void on_call_event(const std::string &call_id, const std::string &name) override;
    void on_call_ended(VORN_Call &call) override;

    // Writes one line (a line feed is added) to standard output.
    void print(const std::string &line);
    // Writes "LEVEL: message" to standard error whatever the lowest level.
    void print_log(const std::string &level, const std::string &text);

  private:
    const int lowest_level;
    CallApplications *const applications;
    ChatRelay *const relay;
    std::mutex output_lock;  // standard output
    std::mutex log_lock;     // standard error
};

}  // namespace vorn
