// Fuzz target: datagrams as they reach the SIP layer's socket, through its parse, its checks,
// its transactions and dialogs to the events it raises.
//
// An input holds up to `max_datagrams` datagrams, each but the last ended by a line "%%%%". They
// reach one new instance in order, from 127.0.0.2:5062. The target answers as a driver would:
// 180 to a new INVITE, then 200 unless it is for the user "ring" (which stays ringing, so that
// a CANCEL can find it), and 200 to every other request it is handed, so that dialogs form and
// a later datagram of the input can act in one. The instance draws its tags from a fixed seed:
// the first dialog of an input has the local tag "3144183656" on every run, which the seed
// inputs use.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sipua/datagram_intake.h"
#include "sipua/osip_ptr.h"
#include "sipua/sipua.h"

namespace {

const std::string_view separator = "\n%%%%\n";
const size_t max_datagrams = 16;
const int max_events_per_datagram = 64;

using BuildAnswer = int (sipua::Stack::*)(int tid, int status, osip_message_t **answer);
using SendAnswer = int (sipua::Stack::*)(int tid, int status, osip_message_t *answer);

void answer(sipua::Stack &stack, BuildAnswer build, SendAnswer send, int tid, int status) {
    osip_message_t *built = nullptr;
    if ((stack.*build)(tid, status, &built) == 0 && built != nullptr) {
        (stack.*send)(tid, status, built);
    }
}

bool for_user(const osip_message_t *request, const char *user) {
    return request != nullptr && request->req_uri != nullptr &&
           request->req_uri->username != nullptr && strcmp(request->req_uri->username, user) == 0;
}

// What a driver reads of an event and how it answers it.
void handle(sipua::Stack &stack, const sipua::Event &event) {
    sipua::SdpPtr sdp(sipua::get_sdp_info(event.request));
    if (sdp) {
        sipua::get_audio_connection(sdp.get());
    }
    switch (event.type) {
        case sipua::EXOSIP_CALL_INVITE:
            stack.call_send_answer(event.tid, 180, nullptr);
            if (!for_user(event.request, "ring")) {
                answer(stack, &sipua::Stack::call_build_answer, &sipua::Stack::call_send_answer,
                       event.tid, 200);
            }
            break;
        case sipua::EXOSIP_CALL_REINVITE:
        case sipua::EXOSIP_CALL_MESSAGE_NEW:
            answer(stack, &sipua::Stack::call_build_answer, &sipua::Stack::call_send_answer,
                   event.tid, 200);
            break;
        case sipua::EXOSIP_MESSAGE_NEW:
            answer(stack, &sipua::Stack::message_build_answer, &sipua::Stack::message_send_answer,
                   event.tid, 200);
            break;
        case sipua::EXOSIP_IN_SUBSCRIPTION_NEW:
            answer(stack, &sipua::Stack::insubscription_build_answer,
                   &sipua::Stack::insubscription_send_answer, event.tid, 200);
            break;
        default:
            break;
    }
}

sockaddr_in peer_address() {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(5062);
    inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
    return source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const sockaddr_in source = peer_address();
    sipua::Stack stack;
    if (stack.init() != 0) {
        return 0;
    }
    // The local address is then found on loopback, never on a route to the outside.
    stack.set_option(sipua::OPT_SET_IPV4_FOR_GATEWAY, "127.0.0.1");
    sipua::DatagramIntake intake(stack, 1);

    std::string_view rest(reinterpret_cast<const char *>(data), size);
    for (size_t n = 0; n < max_datagrams && !rest.empty(); ++n) {
        const size_t end = rest.find(separator);
        // The line feed before the separator line ends the datagram's own last line.
        const size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        intake.feed(rest.substr(0, length), source);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + separator.size());
        for (int i = 0; i < max_events_per_datagram; ++i) {
            sipua::EventPtr event = stack.event_wait(0, 0);
            if (!event) {
                break;
            }
            handle(stack, *event);
        }
    }
    return 0;
}
