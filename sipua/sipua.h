// The SIP user-agent layer: one UDP socket, the osip transaction machines, calls, dialogs,
// and a queue of events, behind one instance with no process-wide state.
//
// The instance owns an internal thread that reads the socket, feeds osip and runs the timers.
// Every public member is safe from any thread: one internal mutex guards the state, and
// event_wait never holds it while it waits.
//
// Results: 0 (or an id) on success, a negative osip error otherwise: -2 bad parameter,
// -3 wrong state, -6 not found. A message handed to a send operation belongs to the layer,
// also when the send fails.
//
// The stack calls the driver is written against, and the members that provide them:
//
//   eXosip_init / eXosip_quit                  Stack::init / Stack::quit (also the destructor)
//   eXosip_listen_addr                         Stack::listen_addr
//   eXosip_set_user_agent                      Stack::set_user_agent
//   eXosip_set_option                          Stack::set_option
//   eXosip_event_wait / eXosip_event_free      Stack::event_wait / EventPtr going out of scope
//   eXosip_automatic_action                    Stack::automatic_action
//   eXosip_automatic_refresh                   Stack::automatic_refresh
//   eXosip_guess_localip                       Stack::guess_localip
//   eXosip_call_build_initial_invite           Stack::call_build_initial_invite
//   eXosip_call_send_initial_invite            Stack::call_send_initial_invite
//   eXosip_call_build_answer                   Stack::call_build_answer
//   eXosip_call_send_answer                    Stack::call_send_answer
//   eXosip_call_terminate                      Stack::call_terminate
//   eXosip_call_build_ack / _send_ack          Stack::call_build_ack / Stack::call_send_ack
//   eXosip_call_build_request                  Stack::call_build_request
//   eXosip_call_build_info                     Stack::call_build_info
//   eXosip_call_send_request                   Stack::call_send_request
//   eXosip_get_remote_sdp_from_tid             Stack::get_remote_sdp_from_tid
//   eXosip_get_sdp_info                        sipua::get_sdp_info
//   eXosip_get_audio_media                     sipua::get_audio_media
//   eXosip_get_audio_connection                sipua::get_audio_connection
//   eXosip_message_build_request               Stack::message_build_request
//   eXosip_message_send_request                Stack::message_send_request
//   eXosip_message_build_answer                Stack::message_build_answer
//   eXosip_message_send_answer                 Stack::message_send_answer
//   eXosip_insubscription_build_answer         Stack::insubscription_build_answer
//   eXosip_insubscription_send_answer          Stack::insubscription_send_answer
//   osip_trace_initialize (with a FILE*)       sipua::trace_start / sipua::trace_stop
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

namespace sipua {

// Event types, numbered and named as the stack the driver was written for numbers them.
enum EventType {
    EXOSIP_REGISTRATION_NEW = 0,
    EXOSIP_REGISTRATION_SUCCESS,
    EXOSIP_REGISTRATION_FAILURE,
    EXOSIP_REGISTRATION_REFRESHED,
    EXOSIP_REGISTRATION_TERMINATED,
    EXOSIP_CALL_INVITE,  // 5
    EXOSIP_CALL_REINVITE,
    EXOSIP_CALL_NOANSWER,
    EXOSIP_CALL_PROCEEDING,
    EXOSIP_CALL_RINGING,
    EXOSIP_CALL_ANSWERED,  // 10
    EXOSIP_CALL_REDIRECTED,
    EXOSIP_CALL_REQUESTFAILURE,
    EXOSIP_CALL_SERVERFAILURE,
    EXOSIP_CALL_GLOBALFAILURE,
    EXOSIP_CALL_ACK,  // 15
    EXOSIP_CALL_CANCELLED,
    EXOSIP_CALL_TIMEOUT,
    EXOSIP_CALL_MESSAGE_NEW,
    EXOSIP_CALL_MESSAGE_PROCEEDING,
    EXOSIP_CALL_MESSAGE_ANSWERED,  // 20
    EXOSIP_CALL_MESSAGE_REDIRECTED,
    EXOSIP_CALL_MESSAGE_REQUESTFAILURE,
    EXOSIP_CALL_MESSAGE_SERVERFAILURE,
    EXOSIP_CALL_MESSAGE_GLOBALFAILURE,
    EXOSIP_CALL_CLOSED,  // 25
    EXOSIP_CALL_RELEASED,
    EXOSIP_MESSAGE_NEW,
    EXOSIP_MESSAGE_PROCEEDING,
    EXOSIP_MESSAGE_ANSWERED,
    EXOSIP_MESSAGE_REDIRECTED,  // 30
    EXOSIP_MESSAGE_REQUESTFAILURE,
    EXOSIP_MESSAGE_SERVERFAILURE,
    EXOSIP_MESSAGE_GLOBALFAILURE,
    EXOSIP_SUBSCRIPTION_UPDATE,
    EXOSIP_SUBSCRIPTION_CLOSED,  // 35
    EXOSIP_SUBSCRIPTION_NOANSWER,
    EXOSIP_SUBSCRIPTION_PROCEEDING,
    EXOSIP_SUBSCRIPTION_ANSWERED,
    EXOSIP_SUBSCRIPTION_REDIRECTED,
    EXOSIP_SUBSCRIPTION_REQUESTFAILURE,  // 40
    EXOSIP_SUBSCRIPTION_SERVERFAILURE,
    EXOSIP_SUBSCRIPTION_GLOBALFAILURE,
    EXOSIP_SUBSCRIPTION_NOTIFY,
    EXOSIP_SUBSCRIPTION_RELEASED,
    EXOSIP_IN_SUBSCRIPTION_NEW,  // 45
    EXOSIP_IN_SUBSCRIPTION_RELEASED,
    EXOSIP_NOTIFICATION_NOANSWER,
    EXOSIP_NOTIFICATION_PROCEEDING,
    EXOSIP_NOTIFICATION_ANSWERED,
    EXOSIP_NOTIFICATION_REDIRECTED,  // 50
    EXOSIP_NOTIFICATION_REQUESTFAILURE,
    EXOSIP_NOTIFICATION_SERVERFAILURE,
    EXOSIP_NOTIFICATION_GLOBALFAILURE,
    EXOSIP_EVENT_COUNT  // 54
};

// The enumerator name of a type value; "Unknown event" outside 0..54.
const char *event_type_name(int type);

// Failure results.
enum Result { OK = 0, BAD_PARAMETER = -2, WRONG_STATE = -3, NOT_FOUND = -6 };

// Options of set_option.
enum Option {
    OPT_UDP_LEARN_PORT = 2,        // const int*, 1 or 0
    OPT_DONT_SEND_101 = 6,         // const int*, 1 or 0
    OPT_USE_RPORT = 7,             // const int*, 1 or 0
    OPT_SET_IPV4_FOR_GATEWAY = 8,  // const char*, address text
};

// The durations the layer runs on. The defaults are RFC 3261's; tests shorten them so that
// time-outs come in seconds. They apply to transactions and calls created afterwards.
struct Timing {
    int t1_ms = 500;   // osip's retransmission base; timers B, D, F, H and J are 64×T1
    int t2_ms = 4000;  // the cap of our 2xx retransmission interval
    int t4_ms = 5000;  // timers I and K
    int unanswered_invite_ms = 180000;  // the limit for INVITEs left without a final answer
};

// An event owns deep copies of its messages; destroying it frees them.
struct Event {
    Event() = default;
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    int type = EXOSIP_EVENT_COUNT;
    std::string textinfo;
    int tid = 0;
    int cid = 0;
    int did = 0;
    osip_message_t *request = nullptr;
    osip_message_t *response = nullptr;
    osip_message_t *ack = nullptr;
};
using EventPtr = std::unique_ptr<Event>;

class Stack {
  public:
    Stack();
    ~Stack();  // quit()
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    // Creates the osip state; no socket yet. 0 on success.
    int init();
    // Stops the thread and frees everything; sends nothing. Safe to call twice.
    void quit();

    // Binds the one UDP socket (transport IPPROTO_UDP, family AF_INET, secure 0; addr null or
    // empty for any address; port 0 picks a free one) and starts the thread.
    int listen_addr(int transport, const char *addr, int port, int family, int secure);
    // The bound port, 0 while not listening.
    int listening_port() const;

    void set_user_agent(const std::string &user_agent);
    int set_option(int option, const void *value);
    void set_timing(const Timing &timing);

    // The next event, or null after `s` seconds and `ms` milliseconds.
    EventPtr event_wait(int s, int ms);

    void automatic_action();
    void automatic_refresh();

    // Writes the local IPv4 address towards option 8's address into `address`.
    int guess_localip(int family, char *address, int size);

    // Calls.
    int call_build_initial_invite(osip_message_t **invite, const char *to, const char *from,
                                  const char *route, const char *subject);
    int call_send_initial_invite(osip_message_t *invite);  // the cid, or < 0
    int call_build_answer(int tid, int status, osip_message_t **answer);
    int call_send_answer(int tid, int status, osip_message_t *answer);
    int call_terminate(int cid, int did);
    int call_build_ack(int did, osip_message_t **ack);
    int call_send_ack(int did, osip_message_t *ack);
    int call_build_request(int did, const char *method, osip_message_t **request);
    int call_build_info(int did, osip_message_t **request);
    int call_send_request(int did, osip_message_t *request);
    // A parsed copy (the caller frees it with sdp_message_free), or null.
    sdp_message_t *get_remote_sdp_from_tid(int tid);

    // Requests outside dialogs.
    int message_build_request(osip_message_t **request, const char *method, const char *to,
                              const char *from, const char *route);
    int message_send_request(osip_message_t *request);
    int message_build_answer(int tid, int status, osip_message_t **answer);
    int message_send_answer(int tid, int status, osip_message_t *answer);

    // Incoming subscriptions.
    int insubscription_build_answer(int tid, int status, osip_message_t **answer);
    int insubscription_send_answer(int tid, int status, osip_message_t *answer);

    // What the instance holds, for tests that check clean-up.
    struct Counts {
        size_t calls = 0;
        size_t dialogs = 0;
        size_t transactions = 0;
    };
    Counts counts();

    // The intake queue, where new requests wait for their turn: under more load than the
    // instance serves, it drops the requests that waited longer than T1 (their senders have
    // retransmitted them) and, past its bound, the oldest of the address with the most
    // waiting, unanswered. Once it is nearly full, or its requests wait a good part of T1, the
    // new requests without credentials of the address with the most waiting are answered 503
    // with Retry-After before they are parsed (turned away), or dropped when no such answer
    // can be built from them. The totals since init, for the caller to log.
    struct IntakeCounts {
        size_t waiting = 0;
        uint64_t absorbed = 0;  // retransmissions of a request still waiting
        uint64_t dropped_stale = 0;
        uint64_t dropped_overflow = 0;
        uint64_t turned_away = 0;
    };
    IntakeCounts intake_counts();

  private:
    class Impl;
    std::unique_ptr<Impl> impl;
    friend class DatagramIntake;  // sipua/datagram_intake.h: the fuzz targets' way in
};

// SDP helpers; they need no instance.
sdp_message_t *get_sdp_info(osip_message_t *message);        // a parsed copy or null
sdp_media_t *get_audio_media(sdp_message_t *sdp);            // inside `sdp`, or null
sdp_connection_t *get_audio_connection(sdp_message_t *sdp);  // media level first, else session

// osip's trace is process-wide. Until trace_start it is dropped (it never reaches standard
// output); after it, osip's lines and the messages every instance sends and receives are
// written to `file` at the osip trace levels below `level`, as osip_trace_initialize enables
// them: 0 writes nothing, 8 and above every level. The file stays the caller's.
void trace_start(int level, FILE *file);
void trace_stop();
// Installs the layer's trace function without changing whether the trace is on. Every
// instance does it; code that uses osip's parser before any instance exists calls it first.
void trace_install();

}  // namespace sipua
