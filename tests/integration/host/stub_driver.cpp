// A driver module on the platform's base class alone, so that vorn-host's own behaviour can be
// tested without the SIP driver. "stub.fail-init" = "true" makes init fail; the command
// "raise" raises an event and a call event; "echo" copies the command into the result; "call"
// makes a call named by "call-id", which the destructor ends, as a driver's last event-loop
// turn may.
#include <atomic>
#include <chrono>
#include <thread>

#include "host/vorn.h"

class StubDriver final : public VORN_Driver {
  public:
    StubDriver() { vorn_log("info", "Stub driver created"); }
    ~StubDriver() {
        bool ended_calls = false;
        {
            VORN_GlobalLock lock;
            ended_calls = !calls.empty();
            while (!calls.empty()) {
                call_destroy2(calls.begin()->first);
            }
        }
        // Gives a disposal that the host wrongly delivers the time to arrive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (ended_calls && !disposed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        vorn_log("info", "Stub driver destroyed");
    }

    void call_dispose(VORN_Call *call) override {
        vorn_log("info", "Stub call disposed: %s", call->get_id().c_str());
        disposed = true;
        VORN_Driver::call_dispose(call);
    }

    int init() override {
        if (reload_config() != 0 || config->get_value("stub.fail-init") == "true") {
            return -1;
        }
        vorn_log("debug", "Stub agents: %s %s",
                 config->get_value("agents.item[0].username").c_str(),
                 config->get_value("agents.item[1].username").c_str());
        vorn_log("info", "Stub driver ready");
        return 0;
    }

    std::string get_driver_name() override { return "stub"; }

    void get_channels_list(std::vector<std::string> *list) override {
        *list = {"1001@127.0.0.1", "bad\xff"};
    }

    bool execute(vorn_map *command, vorn_map *result) override {
        const std::string name = (*command)["_command"];
        if (name == "raise") {
            vorn_map event{{"event", (*command)["event"]}, {"text", (*command)["text"]}};
            raise_event(&event);
            raise_call_event("c1", "answered");
        } else if (name == "echo") {
            *result = *command;
        } else if (name == "call") {
            const std::string id = (*command)["call-id"];
            calls[id] = new VORN_Call(this, id);
        } else {
            return VORN_Driver::execute(command, result);
        }
        return true;
    }

  private:
    std::atomic<bool> disposed{false};
};

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT VORN_Driver *driver_create() {
    VORN_Driver *driver = new StubDriver();
    driver->set_init_result(driver->init());
    return driver;
}

STUB_EXPORT int driver_destroy(VORN_Driver *driver) {
    delete static_cast<StubDriver *>(driver);
    return 0;
}
