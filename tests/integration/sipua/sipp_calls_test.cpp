// sipp's built-in call scenarios against a program that drives the layer: sipp calls us
// (uac) and we call sipp (uas); each call is answered, ACKed and ended by BYE.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/peer_call.h"
#include "tests/fixtures/ports.h"

using namespace sip_test;

namespace {

// The logs go to the build folder and not to a temporary one, so they can still be read after the
// test.
std::string log_path(const char *name) {
    return std::string(VORN_BUILD_DIR) + "/tests/" + name + ".log";
}

std::vector<std::string> sipp_arguments(const std::string &scenario, int sipp_port) {
    // The program name comes first, which lets the caller insert a remote address at index 1. A
    // free media port after -mp keeps sipp off its default one, and -timeout_error turns a timeout
    // into a failing exit status.
    return {"sipp",
            "-sn",
            scenario,
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(sipp_port),
            "-m",
            "1",
            "-timeout",
            "30s",
            "-timeout_error",
            "-nostdin",
            "-mp",
            std::to_string(free_udp_port())};
}

// Runs `handle` on each event until `done` is set.
template <typename Handler>
std::thread event_loop(sipua::Stack &stack, std::atomic<bool> &done, Handler handle) {
    // The stack and the flag are captured by reference, so both must outlive the thread. The
    // handler is copied, but whatever it refers to must live as long. Each wait lasts at most 50
    // ms, so the loop soon notices that done is set.
    return std::thread([&stack, &done, handle] {
        while (!done) {
            if (sipua::EventPtr event = next_event(stack, 50ms)) {
                handle(*event);
            }
        }
    });
}

}  // namespace

TEST(SippCalls, SippCallsUsAndHangsUp) {
    auto stack = listening_stack();
    // sipp's built-in caller takes a 101 for an unexpected message: option 6 keeps it unsent.
    const int on = 1;
    ASSERT_EQ(stack->set_option(sipua::OPT_DONT_SEND_101, &on), 0);
    // Atomic because the test's thread and the loop's thread share these flags.
    std::atomic<bool> done = false;
    std::atomic<bool> closed = false;
    std::thread loop = event_loop(*stack, done, [&](const sipua::Event &event) {
        if (event.type == sipua::EXOSIP_CALL_INVITE) {
            stack->call_send_answer(event.tid, 180, nullptr);
            osip_message_t *ok = nullptr;
            // The 200 is built first, since it has to carry our SDP. The transaction id from the
            // event ties both answers to the INVITE.
            if (stack->call_build_answer(event.tid, 200, &ok) == 0) {
                const std::string sdp = PeerCall::sdp(free_udp_port());
                osip_message_set_body(ok, sdp.c_str(), sdp.size());
                osip_message_set_content_type(ok, "application/sdp");
                stack->call_send_answer(event.tid, 200, ok);
            }
        } else if (event.type == sipua::EXOSIP_CALL_CLOSED) {
            // In this test sipp hangs up, so this event shows that its BYE reached the layer.
            closed = true;
        }
    });
    std::vector<std::string> arguments = sipp_arguments("uac", free_udp_port());
    arguments.insert(arguments.begin() + 1, "127.0.0.1:" + std::to_string(stack->listening_port()));
    ChildProcess sipp(arguments, log_path("sipp_uac"));
    ASSERT_TRUE(sipp.started());
    const std::optional<int> status = sipp.wait(40s);
    // Set only after sipp has ended, because the loop has to serve the call until then. The join
    // comes before the next ASSERT, which could otherwise leave the test with the thread still
    // running and end the program.
    done = true;
    loop.join();
    ASSERT_TRUE(status.has_value()) << "sipp did not finish";
    EXPECT_EQ(*status, 0) << read_file(log_path("sipp_uac"));
    EXPECT_TRUE(closed);
}

TEST(SippCalls, WeCallSippAndHangUp) {
    auto stack = listening_stack();
    // Chosen here because the INVITE's URI needs the same port that sipp binds.
    const int sipp_port = free_udp_port();
    const std::vector<std::string> arguments = sipp_arguments("uas", sipp_port);
    ChildProcess sipp(arguments, log_path("sipp_uas"));
    ASSERT_TRUE(sipp.started());

    std::atomic<bool> done = false;
    std::atomic<bool> bye_answered = false;
    std::thread loop = event_loop(*stack, done, [&](const sipua::Event &event) {
        if (event.type == sipua::EXOSIP_CALL_ANSWERED) {
            osip_message_t *ack = nullptr;
            // The ACK has to go out before the call is ended: sipp's scenario waits for the ACK
            // first and then for the BYE.
            if (stack->call_build_ack(event.did, &ack) == 0) {
                stack->call_send_ack(event.did, ack);
            }
            stack->call_terminate(event.cid, event.did);
        } else if (event.type == sipua::EXOSIP_CALL_MESSAGE_ANSWERED) {
            // An ACK gets no answer, so the BYE is the only request within the call that can raise
            // this event. The null check comes first because an event may carry no response.
            bye_answered = event.response != nullptr && event.response->status_code == 200;
        }
    });
    // sipp needs a moment to bind its port; an INVITE sent before is retransmitted anyway.
    const std::string uri = "sip:service@127.0.0.1:" + std::to_string(sipp_port);
    osip_message_t *invite = nullptr;
    ASSERT_EQ(stack->call_build_initial_invite(&invite, uri.c_str(), "<sip:vorn@127.0.0.1>",
                                               nullptr, "call"),
              0);
    const std::string sdp = PeerCall::sdp(free_udp_port());
    osip_message_set_body(invite, sdp.c_str(), sdp.size());
    osip_message_set_content_type(invite, "application/sdp");
    // A positive result is the id of the new call, zero or less a failure.
    EXPECT_GT(stack->call_send_initial_invite(invite), 0);

    const std::optional<int> status = sipp.wait(40s);
    done = true;
    loop.join();
    ASSERT_TRUE(status.has_value()) << "sipp did not finish";
    EXPECT_EQ(*status, 0) << read_file(log_path("sipp_uas"));
    EXPECT_TRUE(bye_answered);
}
