// The instance: its life cycle, settings, the local address and the trace.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "sipua/trace.h"
#include "tests/fixtures/sip_peer.h"

using namespace sip_test;

namespace {

// A template for options_from: {port} becomes the sender's port, so that answers find it, and {n}
// fills both the branch and the Call-ID.
const char *const options =
    "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{n}\r\n"
    "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: {n}\r\n"
    "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

std::string options_from(const SipPeer &peer, const std::string &n) {
    std::string text = options;
    text.replace(text.find("{port}"), 6, std::to_string(peer.port()));
    // Replaces until no {n} is left. `n` must not contain "{n}" itself, or the loop would not end.
    for (size_t at; (at = text.find("{n}")) != std::string::npos;) {
        text.replace(at, 3, n);
    }
    return text;
}

std::string file_text(FILE *file) {
    // The flush and rewind are needed before reading a stream that was just written. The file
    // stays open for the caller to close.
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

}  // namespace

TEST(Instance, LifeCycleRefusesWhatItsStateDoesNotAllow) {
    sipua::Stack stack;
    EXPECT_EQ(stack.listen_addr(IPPROTO_UDP, nullptr, 0, AF_INET, 0), sipua::WRONG_STATE)
        << "not initialised";
    ASSERT_EQ(stack.init(), 0);
    EXPECT_EQ(stack.init(), sipua::WRONG_STATE);
    EXPECT_EQ(stack.listening_port(), 0);
    // Each of these calls changes one argument of the call that succeeds below, so each refusal
    // has a single cause. None of them uses up the instance's one chance to listen.
    EXPECT_EQ(stack.listen_addr(IPPROTO_TCP, nullptr, 0, AF_INET, 0), sipua::BAD_PARAMETER);
    EXPECT_EQ(stack.listen_addr(IPPROTO_UDP, nullptr, 0, AF_INET6, 0), sipua::BAD_PARAMETER);
    EXPECT_EQ(stack.listen_addr(IPPROTO_UDP, nullptr, 0, AF_INET, 1), sipua::BAD_PARAMETER);
    EXPECT_EQ(stack.listen_addr(IPPROTO_UDP, "not an address", 0, AF_INET, 0),
              sipua::BAD_PARAMETER);
    ASSERT_EQ(stack.listen_addr(IPPROTO_UDP, nullptr, 0, AF_INET, 0), 0);
    const int port = stack.listening_port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(stack.listen_addr(IPPROTO_UDP, nullptr, 0, AF_INET, 0), sipua::WRONG_STATE);

    sipua::Stack other;
    ASSERT_EQ(other.init(), 0);
    // Checks only for a negative result and leaves the exact code open.
    EXPECT_LT(other.listen_addr(IPPROTO_UDP, nullptr, port, AF_INET, 0), 0) << "port in use";

    stack.quit();
    // A second quit must do no harm, and the port reads 0 again as it did before listening.
    stack.quit();
    EXPECT_EQ(stack.listening_port(), 0);
    EXPECT_FALSE(next_event(stack, 10ms));
}

TEST(Instance, QuitSendsNothing) {
    auto stack = listening_stack();
    SipPeer peer;
    osip_message_t *message = nullptr;
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(peer.port());
    ASSERT_EQ(
        stack->message_build_request(&message, "MESSAGE", uri.c_str(), "sip:a@127.0.0.1", nullptr),
        0);
    ASSERT_EQ(stack->message_send_request(message), 0);
    ASSERT_TRUE(peer.wait_for_request("MESSAGE"));
    // Destroys the layer while its MESSAGE is still unanswered, which is when a retransmission
    // would be due.
    stack.reset();
    // Discards what was sent before the layer went, so that the window below counts only later
    // packets.
    peer.drain();
    EXPECT_EQ(peer.count_arriving(repeats_within(sipua::Timing(), 1)), 0)
        << "no retransmission after quit";
}

TEST(Instance, OptionsAreCheckedByNumber) {
    sipua::Stack stack;
    ASSERT_EQ(stack.init(), 0);
    const int on = 1;
    for (int option : {2, 6, 7}) {
        EXPECT_EQ(stack.set_option(option, &on), 0) << option;
        EXPECT_EQ(stack.set_option(option, nullptr), sipua::BAD_PARAMETER) << option;
    }
    // This option takes text rather than a pointer to int, so it is tested apart from the loop.
    EXPECT_EQ(stack.set_option(8, "127.0.0.1"), 0);
    // The value is valid here, so the refusals are due to the number alone.
    for (int option : {0, 1, 3, 4, 5, 9}) {
        EXPECT_EQ(stack.set_option(option, &on), sipua::BAD_PARAMETER) << option;
    }
}

TEST(Instance, GuessesTheLocalAddressTowardsTheGateway) {
    sipua::Stack stack;
    ASSERT_EQ(stack.init(), 0);
    char address[64] = "";
    ASSERT_EQ(stack.set_option(sipua::OPT_SET_IPV4_FOR_GATEWAY, "127.0.0.1"), 0);
    ASSERT_EQ(stack.guess_localip(AF_INET, address, sizeof address), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    // Without a usable gateway there is still an address (an interface, else loopback).
    ASSERT_EQ(stack.set_option(sipua::OPT_SET_IPV4_FOR_GATEWAY, "not an address"), 0);
    // The address depends on the machine, so the test asks only that it parses as IPv4.
    ASSERT_EQ(stack.guess_localip(AF_INET, address, sizeof address), 0);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address, &parsed), 1) << address;

    EXPECT_EQ(stack.guess_localip(AF_INET6, address, sizeof address), sipua::BAD_PARAMETER);
    EXPECT_EQ(stack.guess_localip(AF_INET, address, 4), sipua::BAD_PARAMETER);
}

TEST(Instance, EventNamesFollowTheStackNumbering) {
    // The table covers both edges: 53 is the last real event, 54 the count itself, which has a
    // name too, and 55 and -1 fall outside.
    const struct {
        int type;
        const char *name;
    } cases[] = {
        {sipua::EXOSIP_REGISTRATION_NEW, "EXOSIP_REGISTRATION_NEW"},
        {sipua::EXOSIP_CALL_ACK, "EXOSIP_CALL_ACK"},
        {sipua::EXOSIP_MESSAGE_NEW, "EXOSIP_MESSAGE_NEW"},
        {sipua::EXOSIP_IN_SUBSCRIPTION_NEW, "EXOSIP_IN_SUBSCRIPTION_NEW"},
        {53, "EXOSIP_NOTIFICATION_GLOBALFAILURE"},
        {54, "EXOSIP_EVENT_COUNT"},
        {55, "Unknown event"},
        {-1, "Unknown event"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(sipua::event_type_name(c.type), c.name) << c.type;
    }
    // Fixed numbers catch an entry added or removed earlier in the enumeration, which would shift
    // those after it.
    EXPECT_EQ(sipua::EXOSIP_CALL_CLOSED, 25);
    EXPECT_EQ(sipua::EXOSIP_IN_SUBSCRIPTION_NEW, 45);
}

TEST(Instance, TraceGoesToItsFileOnlyWhileOnAndNeverToStandardOutput) {
    auto stack = listening_stack();
    SipPeer peer;
    peer.target(stack->listening_port());
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);

    testing::internal::CaptureStdout();
    sipua::trace_start(6, file);
    peer.send(options_from(peer, "traced"));
    // The event shows that the request was handled, so its trace is written before tracing stops.
    ASSERT_TRUE(next_event(*stack));
    peer.send("garbage that osip complains about\r\n\r\n");
    // Used as a pause: the garbage gives no event to wait for, so the layer gets 100 ms to read
    // it. The count is ignored.
    peer.count_arriving(100ms);
    sipua::trace_stop();
    peer.send(options_from(peer, "untraced"));
    ASSERT_TRUE(next_event(*stack));
    peer.send("more garbage\r\n\r\n");
    peer.count_arriving(100ms);
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::string traced = file_text(file);
    fclose(file);
    // The search includes the header name because "traced" alone would also match inside
    // "untraced".
    EXPECT_NE(traced.find("Call-ID: traced"), std::string::npos) << traced;
    EXPECT_NE(traced.find("garbage that osip complains about"), std::string::npos);
    EXPECT_EQ(traced.find("untraced"), std::string::npos);
    EXPECT_EQ(printed, "");
}

// The levels written are those osip_trace_initialize would enable: the ones below the level
// configured. The layer's message lines are written at osip's INFO1 (4).
TEST(Instance, TraceWritesTheOsipLevelsBelowTheConfiguredOne) {
    // A configured level N enables 0 to N - 1, with 7 as the highest. So 4 gives 0 to 3 and leaves
    // out the message lines, 5 is the first to include them, and 20 gives no more than 8.
    const struct {
        int configured;
        std::set<int> written;
    } cases[] = {
        {-1, {}},
        {0, {}},
        {1, {0}},
        {4, {0, 1, 2, 3}},
        {5, {0, 1, 2, 3, 4}},
        {6, {0, 1, 2, 3, 4, 5}},
        {7, {0, 1, 2, 3, 4, 5, 6}},
        {8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {20, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured);
        FILE *file = tmpfile();
        ASSERT_NE(file, nullptr);
        sipua::trace_start(c.configured, file);
        // Writes one line at each osip level, whatever is configured, so the file shows which ones
        // were let through.
        for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level) {
            osip_trace(__FILE__, __LINE__, static_cast<osip_trace_level_t>(level), nullptr,
                       "osip line\n");
        }
        sipua::trace_message("probe", "127.0.0.1", 5060, "OPTIONS", 7);
        sipua::trace_stop();
        const std::string text = file_text(file);
        fclose(file);

        std::set<int> written;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            int level = -1;
            char rest = 0;
            // Accepts a line only if both the number and the character after the second bar were
            // read and that character is '<'. Other lines are skipped, and the set merges the two
            // lines written at level 4.
            if (sscanf(line.c_str(), "| %d | %c", &level, &rest) == 2 && rest == '<') {
                written.insert(level);
            }
        }
        EXPECT_EQ(written, c.written);
        // Compares two truths: the probe line must be there when level 4 is written and missing
        // when it is not.
        EXPECT_EQ(text.find("probe 127.0.0.1:5060") != std::string::npos,
                  c.written.count(TRACE_LEVEL4) == 1);
    }
}

TEST(Instance, TimeDrivenWorkIsHarmlessBeforeInitAndAfterQuit) {
    sipua::Stack stack;
    stack.automatic_action();
    stack.automatic_refresh();
    ASSERT_EQ(stack.init(), 0);
    // Here the instance is initialised but not listening, a third state besides the two in the
    // test's name.
    stack.automatic_action();
    stack.quit();
    stack.automatic_action();
    stack.automatic_refresh();
    // The counts can still be read after quit and show no calls.
    EXPECT_EQ(stack.counts().calls, 0u);
}
