/*
 * Runs a real driver against a scripted SIP peer and gives the tests helpers that act for the host
 * or for the peer. The constructor brings the driver up and records the thread count that
 * expect_released later measures against. Commands and reads of calls or driver tables hold the
 * global lock for just that step, so the polling helpers leave it free between tries. Calls start
 * through incoming and answer_and_ack, or through place_call; tests then exchange messages with
 * the peer and end with expect_released once every call is over.
 */
#include "tests/unit/calls/call_fixture.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/fixtures/ports.h"

namespace {

std::string payload_item(const char *name) {
    return std::string("<item><name>") + name + "</name><enabled>true</enabled><rate>8000</rate>" +
           "</item>";
}

// `agent_fields` goes unescaped into the agent item after its port, so it must be complete XML
// elements or empty.
std::string call_config(int sip_port, int peer_port, const std::string &agent_fields) {
    return "<config><sip><ip>127.0.0.1</ip><port>" + std::to_string(sip_port) +
           "</port><realm>vorn</realm><rtp><payloads>" + payload_item("pcmu") +
           payload_item("pcma") +
           "</payloads></rtp></sip><agents><item><enabled>true</enabled><username>gw</username>"
           "<auth-mode>trusted</auth-mode><link-mode>friend</link-mode><ip>127.0.0.3</ip><port>" +
           std::to_string(peer_port) + "</port>" + agent_fields + "</item></agents></config>";
}

}  // namespace

// There are no rtpmap lines, so `payloads` has to name static types such as 0 (PCMU) and 8 (PCMA).
// Without a direction line SDP means sendrecv.
std::string peer_sdp(int port, const std::string &payloads, const std::string &direction,
                     const std::string &address) {
    std::string sdp = "v=0\r\no=peer 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
                      "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + payloads +
                      "\r\n";
    if (!direction.empty()) {
        sdp += "a=" + direction + "\r\n";
    }
    return sdp;
}

// "m=audio 4000 RTP/AVP 0" gives 4000. A refused stream, "m=audio 0 ...", gives 0 and not -1.
int audio_port(const std::string &sdp) {
    std::smatch found;
    return std::regex_search(sdp, found, std::regex("m=audio (\\d+) ")) ? std::stoi(found[1]) : -1;
}

// Reports only what is written: SDP's default of sendrecv is not filled in, so a text without the
// attribute gives "".
std::string direction(const std::string &sdp) {
    std::smatch found;
    return std::regex_search(sdp, found, std::regex("a=(sendrecv|sendonly|recvonly|inactive)\r\n"))
               ? found[1].str()
               : "";
}

bool port_free(int port) {
    return !sip_test::process_holds_udp_port(port) && !sip_test::process_holds_udp_port(port + 1);
}

// Linux keeps one entry per thread in this directory; the calling thread is counted too.
size_t thread_count() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// `peer` is declared before `host`, so its port is already known when the configuration is built.
CallTest::CallTest(const std::string &agent_fields)
    : host(call_config(sip_test::free_udp_port(), peer.port(), agent_fields)) {
    EXPECT_EQ(driver.init(), 0);
    driver.sip->set_timing(sip_test::fast_timing());
    driver_port = driver.sip->listening_port();
    peer.target(driver_port);
    // Counted after init, so that the driver's own threads belong to the baseline and are not
    // taken for leftover audio threads.
    threads_before = thread_count();
}

// Members are destroyed in reverse order, the driver before the host, so the host has to part with
// its pointer here, while both still exist.
CallTest::~CallTest() {
    host.drain();
    host.retire_driver(&driver);
}

vorn_map CallTest::run(Command command, const vorn_map &arguments) {
    // Commands take a mutable map; the copy keeps the caller's arguments unchanged.
    vorn_map given = arguments;
    vorn_map result;
    VORN_GlobalLock lock;
    (driver.*command)(&given, &result);
    return result;
}

// Keeps the order of delivery, so tests can compare whole sequences. An id without events gives an
// empty list.
std::vector<std::string> CallTest::events_of(const std::string &call_id) {
    host.drain();
    std::vector<std::string> names;
    for (const auto &[id, name] : host.call_events()) {
        if (id == call_id) {
            names.push_back(name);
        }
    }
    return names;
}

bool CallTest::call_alive(const std::string &call_id) {
    VORN_GlobalLock lock;
    return driver.call_exists(call_id);
}

// Each try takes the lock anew inside call_alive, which leaves the host's thread room to dispose
// of the call. An id that never existed counts as destroyed.
bool CallTest::wait_destroyed(const std::string &call_id) {
    return wait_until([&] { return !call_alive(call_id); }, 5s);
}

// The text is built before the lock is released, so it outlives the call. A call that is gone
// gives "".
std::string CallTest::status_of(const std::string &call_id) {
    VORN_GlobalLock lock;
    VORN_Call *call = driver.get_call(call_id);
    return call != nullptr ? call->get_status() : "";
}

bool CallTest::wait_status(const std::string &call_id, const std::string &status) {
    return wait_until([&] { return status_of(call_id) == status; }, 5s);
}

std::string CallTest::property(const std::string &call_id, const char *key) {
    VORN_GlobalLock lock;
    VORN_Call *call = driver.get_call(call_id);
    return call != nullptr ? call->get_property(key) : "";
}

bool CallTest::sdp_stored(const std::string &call_id) {
    VORN_GlobalLock lock;
    return driver.sdp_table.count(call_id) > 0;
}

// Looks at the lines logged so far and does not wait, so the line must already be certain to
// exist.
bool CallTest::logged(const std::string &pattern) {
    const std::regex expression(pattern);
    for (const vorn::LogLine &line : host.logs()) {
        if (std::regex_match(line.text, expression)) {
            return true;
        }
    }
    return false;
}

void CallTest::play_tone_and_record(const std::string &call_id, double frequency) {
    VORN_GlobalLock lock;
    VORN_Call *call = driver.get_call(call_id);
    // A fatal failure leaves only this helper; the test that called it goes on.
    ASSERT_NE(call, nullptr);
    call->audio().play_tone(frequency, 0.5);
    call->audio().record();
}

std::vector<int16_t> CallTest::recording(const std::string &call_id) {
    VORN_GlobalLock lock;
    VORN_Call *call = driver.get_call(call_id);
    return call != nullptr ? call->audio().recording() : std::vector<int16_t>();
}

bool CallTest::incoming(sip_test::PeerCall &call, const std::string &call_id,
                        const std::string &sdp) {
    peer.send(call.invite(sdp));
    sip_test::Received provisional = peer.wait_for_response(101);
    if (!provisional) {
        return false;
    }
    call.learn(provisional);
    return wait_event(call_id, "start");
}

// Without a 200 the returned value is false and holds no message to read.
sip_test::Received CallTest::answer_and_ack(sip_test::PeerCall &call, const std::string &call_id) {
    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_answer, call_id)["_command"], "ok");
    sip_test::Received ok = peer.wait_for_response(200);
    if (!ok) {
        ADD_FAILURE() << "no 200 for " << call_id;
        return ok;
    }
    call.learn(ok);
    peer.send(call.ack());
    EXPECT_TRUE(wait_event(call_id, "answered"));
    return ok;
}

std::string CallTest::place_call(sip_test::Received *invite) {
    peer.count_arriving(0ms);  // drops what earlier calls left queued (retransmissions)
    vorn_map result =
        run(&VORN_Driver_SIP::execute_call_start, {{"from", "alice"}, {"to", "bob@127.0.0.3"}});
    EXPECT_EQ(result["_command"], "ok");
    *invite = peer.wait_for_request("INVITE");
    // Not fatal: the call id is returned even when no INVITE came, so a test checks `invite`
    // before using it.
    EXPECT_TRUE(*invite);
    return result["call-id"];
}

std::string CallTest::peer_request(const sip_test::Received &invite, const std::string &method,
                                   int cseq, const std::string &sdp) {
    const osip_message_t &message = *invite.message;
    std::string from = sip_test::header_text(message, "To");
    // The driver's first INVITE has no To tag yet, so the peer's own is added; a re-INVITE already
    // carries it, and a second would spoil the header.
    if (sip_test::to_tag(message).empty()) {
        from += ";tag=" + peer.tag();
    }
    return method + " " + sip_test::contact(message) + " SIP/2.0\r\nVia: " + peer.via() +
           "\r\nFrom: " + from + "\r\nTo: " + sip_test::header_text(message, "From") +
           "\r\nCall-ID: " + sip_test::call_id(message) + "\r\nCSeq: " + std::to_string(cseq) +
           " " + method + "\r\n" + peer.contact_header() + "Max-Forwards: 70\r\n" +
           (sdp.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

sip_test::Received CallTest::wait_for_reinvite(const sip_test::Received *previous,
                                               sip_test::Duration timeout) {
    // A repeat has the CSeq of the original, while a new re-INVITE has a higher one. The empty
    // text matches no real CSeq.
    const std::string skipped = previous != nullptr ? sip_test::cseq(*previous->message) : "";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<sip_test::Duration>(
            deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole loop, so skipped repeats don't extend it. Once it has
        // passed, `left` is negative and is raised to 0.
        sip_test::Received invite =
            peer.wait_for_request("INVITE", std::max(left, sip_test::Duration(0)));
        if (!invite || (!sip_test::to_tag(*invite.message).empty() &&
                        sip_test::cseq(*invite.message) != skipped)) {
            return invite;
        }
    }
}

// Goes from what ends last on the wire to what depends on it. The ports are tested once, without
// waiting, so they come after the waits.
void CallTest::expect_released(const std::vector<int> &ports) {
    EXPECT_TRUE(wait_until(
        [&] {
            const sipua::Stack::Counts counts = driver.sip->counts();
            return counts.calls == 0 && counts.dialogs == 0 && counts.transactions == 0;
        },
        10s))
        << "the layer still holds calls, dialogs or transactions";
    EXPECT_TRUE(wait_until(
        [&] {
            VORN_GlobalLock lock;
            return driver.calls.empty() && driver.rtp_table.empty() && driver.sdp_table.empty();
        },
        5s))
        << "calls, RTP objects or SDPs are left";
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 5s))
        << "an audio thread still runs";
    for (int port : ports) {
        EXPECT_TRUE(port_free(port)) << "RTP port " << port << " is still bound";
    }
}
