// vorn-host's call applications with the stub driver in the test's own process: a host
// context that hands call events on as vorn-host's does, and the host's parts made and ended
// in vorn-host's order.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "host/vorn.h"
#include "platform/vorn_host/call_applications.h"
#include "platform/vorn_host/operations.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/stub_driver.h"

namespace application_test {

using namespace std::chrono_literals;
using vorn::IncomingAction;
using vorn::IncomingSettings;

inline constexpr auto timeout = 5s;

// Hands call events and ended calls on to the applications, as vorn-host's context does.
class ApplicationHost : public vorn::CapturingHost {
  public:
    explicit ApplicationHost(vorn::CallApplications &applications) : applications(applications) {}
    ~ApplicationHost() override { stop_delivery(); }

    void on_call_event(const std::string &call_id, const std::string &name) override {
        CapturingHost::on_call_event(call_id, name);
        applications.on_call_event(call_id, name);
    }
    void on_call_ended(VORN_Call &call) override { applications.on_call_ended(call); }

  private:
    vorn::CallApplications &applications;
};

// The host's parts in the order vorn-host makes them, and ended in the order it ends them.
class Host {
  public:
    explicit Host(IncomingSettings settings, bool attach = true,
                  vorn::OutgoingSettings outgoing = {})
        : applications(std::move(settings), std::move(outgoing)), host(applications) {
        EXPECT_EQ(driver.init(), 0);
        if (attach) {
            applications.attach(&driver);
        }
    }
    ~Host() {
        applications.stop(1s, 0ms);
        host.drain();
        host.retire_driver(&driver);
        EXPECT_FALSE(host.has_log("Stub has no call", "error")) << "a command for no call";
    }

    // A console line; its JSON answer.
    std::string line(const std::string &text) { return vorn::run_console_line(&driver, text).json; }
    bool wait(const std::string &log) { return host.wait_log(log, timeout); }
    // The index of the first log line equal to `text`, -1 for none.
    int position(const std::string &text) {
        const auto lines = host.logs();
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const vorn::LogLine &line) {
            return line.text == text;
        });
        return found == lines.end() ? -1 : static_cast<int>(found - lines.begin());
    }
    // The first sample of the next frame call `call_id` plays.
    std::string heard(const std::string &call_id) {
        const std::string answer = line("execute _command=read-audio call-id=" + call_id);
        const size_t at = answer.find("\"first\":\"");
        return at == std::string::npos ? answer
                                       : answer.substr(at + 9, answer.find('"', at + 9) - at - 9);
    }

    vorn::CallApplications applications;
    ApplicationHost host;
    StubDriver driver;
};

inline IncomingSettings settings_of(IncomingAction action, std::chrono::milliseconds ring = 0ms,
                                    std::chrono::milliseconds answer = 0ms,
                                    std::string reason = "") {
    IncomingSettings settings;
    settings.action = action;
    settings.ring_delay = ring;
    settings.answer_delay = answer;
    settings.reason = std::move(reason);
    return settings;
}

}  // namespace application_test
