// A host context for tests: writes the driver configuration to a temporary file and records
// every log line, event and call event, with waits that time out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_context.h"

namespace vorn {

struct LogLine {
    std::string level;
    std::string text;
};

class CapturingHost : public HostContext {
  public:
    // Installs itself as the process's host context; uninstalls on destruction.
    explicit CapturingHost(const std::string &config_xml = "<config/>");
    ~CapturingHost() override;

    // Rewrites the configuration file (a later reload_config reads it).
    void set_config_text(const std::string &config_xml);

    void on_log(const std::string &level, const std::string &text) override;
    void on_event(const vorn_map &event) override;
    void on_call_event(const std::string &call_id, const std::string &name) override;

    std::vector<LogLine> logs();
    // Log lines whose text equals `text` exactly (and, when given, whose level equals `level`).
    size_t count_log(const std::string &text, const std::string &level = "");
    bool has_log(const std::string &text, const std::string &level = "") {
        return count_log(text, level) > 0;
    }
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout);

    std::vector<vorn_map> events();
    // The first recorded event whose "event" equals `name` not yet returned by a wait.
    std::optional<vorn_map> wait_event(const std::string &name, std::chrono::milliseconds timeout);

    std::vector<std::pair<std::string, std::string>> call_events();  // (call id, name)
    bool wait_call_event(const std::string &call_id, const std::string &name,
                         std::chrono::milliseconds timeout);

    void clear();

  private:
    std::string file;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<LogLine> log_lines;
    std::vector<vorn_map> event_list;
    std::vector<bool> event_taken;
    std::vector<std::pair<std::string, std::string>> call_event_list;
    std::vector<bool> call_event_taken;
};

}  // namespace vorn
