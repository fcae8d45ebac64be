// The intake under more load than the consumer takes, on the wire: a request waiting for its
// turn absorbs its retransmissions, and requests with credentials or from a known source (one
// whose REGISTER was answered 2xx) are served ahead of the rest, and the heaviest source is
// told to come back later once what waits has waited long.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/wait.h"

using namespace sip_test;
using namespace std::chrono_literals;

namespace {

// The events the layer hands over without waiting for its consumer.
const int handed_over = 16;

// T1 long enough that nothing waiting goes stale while a test looks at the queue.
sipua::Timing patient_timing() {
    sipua::Timing timing;
    timing.t1_ms = 20000;
    return timing;
}

struct IntakeWire : ::testing::Test {
    IntakeWire() : stack(listening_stack(patient_timing())) {
        for (SipPeer *each : {&filler, &stranger, &agent}) {
            each->target(stack->listening_port());
        }
    }

    static std::string request(SipPeer &from, const std::string &method, const std::string &call_id,
                               const std::string &headers = "") {
        return method + " sip:bob@127.0.0.1 SIP/2.0\r\nVia: " + from.via() +
               "\r\nFrom: <sip:alice@" + from.address() +
               ">;tag=w\r\nTo: <sip:bob@127.0.0.1>\r\n"
               "Call-ID: " +
               call_id + "\r\nCSeq: 1 " + method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
    }

    // Fills what the layer hands over, so that what follows waits in the intake.
    void hold_the_consumer() {
        for (int n = 0; n < handed_over; ++n) {
            filler.send(request(filler, "OPTIONS", "filler-" + std::to_string(n)));
        }
        // One more shows the hand-over is full: it waits.
        filler.send(request(filler, "OPTIONS", "filler-last"));
        ASSERT_TRUE(wait_until([&] { return stack->intake_counts().waiting == 1; }, 5s));
    }

    void wait_for_waiting(size_t count) {
        ASSERT_TRUE(wait_until([&] { return stack->intake_counts().waiting == count; }, 5s))
            << stack->intake_counts().waiting;
    }

    // The Call-IDs of the events after the handed-over ones, in their order.
    std::vector<std::string> served_after_fillers() {
        std::vector<std::string> order;
        for (int n = 0; n < handed_over; ++n) {
            sipua::EventPtr event = next_event(*stack);
            EXPECT_TRUE(event);
            if (!event) {
                return order;
            }
        }
        while (sipua::EventPtr event = next_event(*stack, 200ms)) {
            order.push_back(call_id(*event->request));
        }
        return order;
    }

    std::unique_ptr<sipua::Stack> stack;
    SipPeer filler{"127.0.0.2"};
    SipPeer stranger{"127.0.0.3"};
    SipPeer agent{"127.0.0.4"};
};

// With T1 short enough that what waits is soon a quarter of T1 old, though never stale while
// the consumer takes nothing.
struct SlowIntake : IntakeWire {
    SlowIntake() {
        sipua::Timing timing;
        timing.t1_ms = 2000;
        stack = listening_stack(timing);
        for (SipPeer *each : {&filler, &stranger, &agent}) {
            each->target(stack->listening_port());
        }
    }
};

}  // namespace

TEST_F(IntakeWire, ARetransmissionOfAWaitingRequestIsAbsorbed) {
    hold_the_consumer();
    const std::string waiting = request(stranger, "MESSAGE", "waiting");
    stranger.send(waiting);
    wait_for_waiting(2);
    stranger.send(waiting);
    ASSERT_TRUE(wait_until([&] { return stack->intake_counts().absorbed == 1; }, 5s));
    EXPECT_EQ(stack->intake_counts().waiting, 2u);
    EXPECT_EQ(served_after_fillers(), (std::vector<std::string>{"filler-last", "waiting"}));
    EXPECT_EQ(stack->intake_counts().dropped_stale, 0u);
}

TEST_F(IntakeWire, CredentialsAndKnownSourcesAreServedFirst) {
    // The agent becomes known: its REGISTER is answered 2xx.
    agent.send(request(agent, "REGISTER", "agent-register",
                       "Contact: <sip:alice@" + agent.address() + ">\r\n"));
    sipua::EventPtr registration = next_event(*stack);
    ASSERT_TRUE(registration);
    ASSERT_EQ(stack->message_send_answer(registration->tid, 200, nullptr), 0);
    ASSERT_TRUE(agent.wait_for_response(200));

    hold_the_consumer();
    const std::string credentials =
        "Authorization: Digest username=\"alice\", realm=\"vorn\", nonce=\"n\", "
        "uri=\"sip:bob@127.0.0.1\", response=\"00000000000000000000000000000000\"\r\n";
    const struct {
        SipPeer &from;
        const char *call_id;
        std::string headers;
    } sent[] = {
        {stranger, "stranger-0", ""},
        {stranger, "stranger-1", ""},
        {agent, "agent-plain", ""},
        // Whether they are good is the consumer's to check, after the turn they got.
        {stranger, "stranger-credentials", credentials},
    };
    for (const auto &s : sent) {
        s.from.send(request(s.from, "MESSAGE", s.call_id, s.headers));
    }
    wait_for_waiting(1 + std::size(sent));
    EXPECT_EQ(served_after_fillers(),
              (std::vector<std::string>{"stranger-credentials", "agent-plain", "filler-last",
                                        "stranger-0", "stranger-1"}));
}

TEST_F(SlowIntake, TheHeaviestSourceIsAnswered503OnceItsRequestsWaitAQuarterOfT1) {
    hold_the_consumer();
    filler.send(request(filler, "OPTIONS", "filler-second"));
    wait_for_waiting(2);
    std::this_thread::sleep_for(600ms);
    // Its turn shows the filler's oldest request has waited too long; its own request waits.
    stranger.send(request(stranger, "MESSAGE", "stranger"));
    wait_for_waiting(3);
    filler.drain();
    filler.send(request(filler, "OPTIONS", "turned-away"));
    Received answer = filler.wait_for_response(503);
    ASSERT_TRUE(answer);
    EXPECT_EQ(call_id(*answer.message), "turned-away");
    EXPECT_FALSE(header_text(*answer.message, "Retry-After").empty());
    EXPECT_FALSE(to_tag(*answer.message).empty());
    EXPECT_EQ(stack->intake_counts().turned_away, 1u);
    EXPECT_EQ(stack->intake_counts().waiting, 3u);
    // What waited is still served in its turn.
    EXPECT_EQ(served_after_fillers(),
              (std::vector<std::string>{"filler-last", "stranger", "filler-second"}));
}
