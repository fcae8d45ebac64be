// Requests outside calls and chat messages in both directions: vorn-host with the SIP driver,
// sipp as the agent "bob" at 127.0.0.2, trusted by its address.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/host_process.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/sip_peer.h"
#include "tests/fixtures/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using sip_test::ChildProcess;
using sip_test::free_udp_port;
using sip_test::HostProcess;
using sip_test::read_file;
using sip_test::run_program;

const char peer_ip[] = "127.0.0.2";

// The path starts at the source folder compiled in, so the tests find their scenarios from
// whatever directory they run in.
std::string scenario(const std::string &name) {
    return std::string(VORN_SOURCE_DIR) + "/tests/integration/messaging/" + name;
}

// The driver on 127.0.0.1:`driver_port`; bob is trusted at the peer's address and port.
std::string write_config(const sip_test::TempFolder &folder, int driver_port, int peer_port) {
    const std::string path = folder.file("host.xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it is complete before the host is started with the returned path.
    std::ofstream(path) << "<config><sip><ip>127.0.0.1</ip><port>" << driver_port
                        << "</port></sip><agents><item><enabled>true</enabled>"
                        << "<username>bob</username><auth-mode>trusted</auth-mode>"
                        << "<ip>" << peer_ip << "</ip><port>" << peer_port << "</port>"
                        << "</item></agents><registry><file>" << folder.file("registry.xml")
                        << "</file></registry></config>\n";
    return path;
}

// sipp bound to the peer's address for one call; every wait of it is bounded.
std::vector<std::string> sipp(const std::string &scenario_name, int peer_port) {
    std::vector<std::string> command = {"sipp", "-sf", scenario(scenario_name), "-i", peer_ip};
    command.insert(command.end(), {"-p", std::to_string(peer_port), "-m", "1", "-nostdin"});
    // The whole run may take 30 s and one receive 10000 ms. Both lie below the 40 s that the tests
    // wait for sipp, so a stuck call ends by sipp's own limit before the tests give up on it.
    command.insert(command.end(), {"-timeout", "30s", "-recv_timeout", "10000"});
    return command;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The first message that sipp logged as received (its -trace_msg file), parsed.
sipua::MessagePtr first_received_message(const std::string &message_file) {
    const std::string text = read_file(message_file);
    const std::string marker = "message received";
    size_t start = text.find(marker);
    // The second search starts at the marker and runs only when that was found; it looks for the
    // blank line between sipp's heading and the message. A log without either gives null, which
    // the caller has to check.
    if (start == std::string::npos || (start = text.find("\n\n", start)) == std::string::npos) {
        return nullptr;
    }
    start += 2;
    // With the blank line at 100, the message starts at 102; a separator at 400 then gives 298
    // characters. If no separator follows, the count is huge and substr cuts it at the end of the
    // text.
    const std::string raw = text.substr(start, text.find("\n----------", start) - start);
    return sip_test::parse_message(raw);
}

class Messaging : public ::testing::Test {
  protected:
    void start_host() {
        const std::string config = write_config(folder, driver_port, peer_port);
        host = std::make_unique<HostProcess>(std::vector<std::string>{"--config", config});
        // sipp must not send before the host listens, so this waits for the line that names the
        // port. ASSERT_TRUE needs a function that returns void.
        ASSERT_TRUE(host->wait_log(
            "info: SIP server started on port '" + std::to_string(driver_port) + "'", 10s));
    }

    // Members are destroyed in reverse order: the host goes first, while the folder with its
    // configuration and registry still exists.
    const sip_test::TempFolder folder{"vorn-messaging"};
    int driver_port = free_udp_port();
    int peer_port = free_udp_port();
    std::unique_ptr<HostProcess> host;
};

TEST_F(Messaging, AnswersRequestsOutsideCallsAndReportsOnlyTheChatMessage) {
    start_host();
    // sipp matches answers by the call's Call-ID, so all four requests carry this one.
    std::vector<std::string> command = sipp("requests_uac.xml", peer_port);
    command.insert(command.end(), {"-cid_str", "requests-%u@%s"});
    command.push_back("127.0.0.1:" + std::to_string(driver_port));
    ASSERT_EQ(run_program(command, 40s, folder.file("messaging_requests.sipp.log")), 0)
        << read_file(folder.file("messaging_requests.sipp.log"));

    // Events reach the console in the order raised, and the MESSAGE was sent last.
    const auto event = host->wait_output(
        [](const std::string &line) { return starts_with(line, "{\"event\":"); }, 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event,
              "{\"event\":{\"agent\":\"bob\",\"display-name\":\"Bob Builder\","
              "\"event\":\"chatmessage-incoming-received\","
              "\"from\":\"bob@127.0.0.2:" +
                  std::to_string(peer_port) +
                  "\",\"message-id\":\"requests-1\",\"text\":\"Hello, alice\","
                  "\"to\":\"alice\"}}");
}

TEST_F(Messaging, SendsAChatMessageAndReportsItsAnswerUnderTheSameId) {
    start_host();
    const std::string message_file = folder.file("messaging_send.messages");
    std::vector<std::string> command = sipp("message_uas.xml", peer_port);
    command.insert(command.end(), {"-trace_msg", "-message_file", message_file});
    // sipp runs beside the test here, since it has to answer while the host sends; run_program
    // would block until it ended.
    ChildProcess receiver(command, folder.file("messaging_send.sipp.log"));

    // The layer retransmits the MESSAGE until sipp, started just now, takes it.
    host->command(
        "execute _command=message from=alice display-name=Alice to=bob@127.0.0.1 "
        "text=\"Hello, bob\"");
    const auto answer = host->wait_output(
        [](const std::string &line) { return starts_with(line, "{\"op\":\"execute\""); }, 10s);
    ASSERT_TRUE(answer);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(*answer, id, std::regex("\"message-id\":\"([^\"]+)\"")))
        << *answer;
    EXPECT_NE(answer->find("\"_command\":\"ok\""), std::string::npos) << *answer;

    const std::string confirmation =
        "{\"event\":{\"event\":\"chatmessage-outgoing-received\",\"message-id\":\"" + id[1].str() +
        "\"}}";
    EXPECT_TRUE(
        host->wait_output([&](const std::string &line) { return line == confirmation; }, 40s));
    // sipp has to exit before its trace is read, or the message file could still be incomplete.
    ASSERT_EQ(receiver.wait(40s), 0) << read_file(folder.file("messaging_send.sipp.log"));

    sipua::MessagePtr received = first_received_message(message_file);
    ASSERT_TRUE(received) << "see " << message_file;
    EXPECT_STREQ(received->sip_method, "MESSAGE");
    ASSERT_NE(received->call_id, nullptr);
    // osip stores the part of the Call-ID before the @ as number; this ties the id reported on the
    // console to the request on the wire.
    EXPECT_EQ(std::string(received->call_id->number), id[1].str());
    ASSERT_NE(received->content_type, nullptr);
    EXPECT_STREQ(received->content_type->type, "text");
    EXPECT_STREQ(received->content_type->subtype, "plain");
    osip_body_t *body = nullptr;
    // On success the call returns the index asked for, here 0, and the body stays owned by the
    // message.
    ASSERT_EQ(osip_message_get_body(received.get(), 0, &body), 0);
    EXPECT_EQ(std::string(body->body, body->length), "Hello, bob");
    ASSERT_NE(received->from, nullptr);
    EXPECT_STREQ(received->from->displayname, "\"Alice\"");
    EXPECT_STREQ(received->from->url->username, "alice");
}

}  // namespace
