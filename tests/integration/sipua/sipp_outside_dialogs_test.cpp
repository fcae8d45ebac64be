// sipp against the layer: its OPTIONS and MESSAGE are answered through the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

// The main thread waits for sipp while a second thread pulls the layer's events and answers them,
// because sipp's scenario can only go on once its requests are answered.
TEST(SippOutsideDialogs, OptionsAndMessageAreAnswered) {
    auto stack = listening_stack();
    std::atomic<bool> done = false;
    std::vector<std::string> methods;
    // The test program's side: answers each request outside dialogs with 200.
    std::thread answering([&] {
        while (!done) {
            sipua::EventPtr event = next_event(*stack, 50ms);
            if (event && event->type == sipua::EXOSIP_MESSAGE_NEW) {
                methods.push_back(event->request->sip_method);
                stack->message_send_answer(event->tid, 200, nullptr);
            }
        }
    });

    const std::string log = std::string(VORN_BUILD_DIR) + "/tests/sipp_options_message.log";
    // sipp plays one call (-m 1). Its own 20 s limit, reported as an error, falls before the 30 s
    // wait below, so a stuck scenario shows as a non-zero status.
    ChildProcess sipp(
        {"sipp", "127.0.0.1:" + std::to_string(stack->listening_port()), "-sf",
         std::string(VORN_SOURCE_DIR) + "/tests/integration/sipua/scenarios/options_message.xml",
         "-i", "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin"},
        log);
    ASSERT_TRUE(sipp.started());
    const std::optional<int> status = sipp.wait(30s);
    // Joined before the status is asserted, so the ASSERT below cannot return with the thread
    // still running, and methods can be read without a lock.
    done = true;
    answering.join();
    ASSERT_TRUE(status.has_value()) << "sipp did not finish";
    EXPECT_EQ(*status, 0) << read_file(log);
    EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "MESSAGE"}));
}
