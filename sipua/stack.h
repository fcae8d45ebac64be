// The instance's internals: its state, its thread, and the members its files share.
//
// Ownership: `mutex` guards every member below it. The internal thread takes it for each
// turn of its loop and releases it while it polls; public members take it for their whole
// work, and osip's callbacks run with it held (they are only called from run_osip).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sipua/answered_requests.h"
#include "sipua/checks.h"
#include "sipua/deadlines.h"
#include "sipua/header_lines.h"
#include "sipua/idle_trim.h"
#include "sipua/intake_queue.h"
#include "sipua/known_sources.h"
#include "sipua/osip_ptr.h"
#include "sipua/overload_answer.h"
#include "sipua/sipua.h"

namespace sipua {

// Which answer operations may name a server transaction, or which events a client
// transaction's answers produce.
enum class Role {
    Message,       // a request outside dialogs
    Subscription,  // an incoming SUBSCRIBE
    Call,          // an INVITE, or a request inside a call's dialog
    Automatic,     // answered or sent by the layer itself; the tid names nothing to the caller
};

using Clock = std::chrono::steady_clock;

struct Transaction {
    osip_transaction_t *osip = nullptr;  // owned; freed after osip has killed it
    Role role = Role::Automatic;
    // Set through attach, which keeps `transactions_of` in step.
    int cid = 0;
    int did = 0;
    bool final_sent = false;  // server side: a final answer was handed to osip
    std::string local_tag;    // server side: the To tag of this transaction's answers
    bool cancelled = false;   // client side: our CANCEL of it went out
    // How it is found: its key in `server_index` or `client_index`, else (a server one opened
    // by a request without the magic cookie) its Call-ID in `server_by_call_id`.
    std::string key;
    std::string call_id;
    bool ready = false;  // listed in `ready`: osip has events of it to run
};

// The identifiers an event carries.
struct EventIds {
    int tid = 0;
    int cid = 0;
    int did = 0;
};
EventIds ids_of(const Transaction &transaction);

struct Dialog {
    int did = 0;
    int cid = 0;  // 0 for a subscription's dialog
    DialogPtr osip;
    // Closed by a BYE, a CANCEL or a refusal: it matches nothing any more and goes once the
    // transactions that closed it are over.
    bool closed = false;
    int invite_cseq = 0;  // the CSeq number of our newest INVITE in it (for its ACK)
    MessagePtr ack;       // our last ACK, repeated for retransmissions of the 2xx it acknowledged

    // Our 2xx to an incoming INVITE, repeated until its ACK arrives; a repeated ACK then
    // finds nothing to stop and is absorbed.
    MessagePtr answer_2xx;
    MessagePtr answered_invite;  // that INVITE, for CALL_ACK
    int answered_tid = 0;
    int retransmit_interval_ms = 0;
    Clock::time_point next_retransmit;  // the earlier of the two is in `dialog_timers`
    Clock::time_point ack_deadline;
};

struct Call {
    int cid = 0;
    bool incoming = false;
    int invite_tid = 0;                 // the initial INVITE's transaction
    MessagePtr invite;                  // our initial INVITE as sent (for CANCEL and redirection)
    std::vector<int> dids;              // its dialogs: one, or several forks of our INVITE
    std::vector<int> answered_invites;  // the peer's INVITEs we answered finally (by tid)
    bool terminated = false;            // call_terminate was asked: a late 2xx is ACKed and BYEd
    bool cancel_when_provisional = false;  // a CANCEL waits for the first provisional answer
    int redirects = 0;
    MessagePtr redirect;  // our INVITE, readdressed to a 3xx's Contact, for automatic_action
};

// A datagram as the internal thread read it, parsed and checked before it takes the mutex.
struct Datagram {
    std::string address;  // the source
    int port = 0;
    uint32_t source = 0;  // the source address, as the intake tells sources apart
    Clock::time_point received;
    OsipEventPtr event;    // null when osip could not parse it
    MessagePtr refusable;  // then what can still be answered of it, or null
    Verdict verdict;
};

class Stack::Impl {
  public:
    Impl();
    ~Impl();

    // transport.cpp
    // Messages up to the largest datagram must be handled: 65,535 bytes with the IP and UDP
    // headers (RFC 3261 18.1.1), which leaves 65,507 bytes of payload over IPv4.
    static constexpr size_t max_datagram = 65535 - 20 - 8;
    // Datagrams parsed per turn of the loop, so that timers still run under a flood. Those shed
    // unparsed cost a small part of that: the turn reads on while it sheds, up to
    // reads_per_turn, so that a flood answered 503 fills the socket's room less, and what else
    // arrives (requests with credentials, other sources') is less often lost there.
    static constexpr size_t datagrams_per_turn = 64;
    static constexpr size_t reads_per_turn = 16 * datagrams_per_turn;
    int open_socket(const char *address, int port);
    // Reads what the socket holds (a bounded number per turn) into `received`, without the
    // mutex; the caller empties it and keeps it from turn to turn. Answers what it sheds.
    void receive_datagrams(std::vector<Datagram> &received);
    std::vector<char> receive_buffer;  // the internal thread's only
    // The internal thread's only: the intake's full_source as its last turn left it, the
    // requests shed from it unparsed since (answered 503, or dropped when no answer could be
    // built), and what such an answer carries (the user agent as the last turn saw it).
    std::optional<uint32_t> shed_source;
    uint64_t shed_dropped = 0;
    uint64_t shed_answered = 0;
    std::string shed_user_agent;
    uint64_t shed_salt = 0;  // drawn once: the answers' To tags
    // Room reused from datagram to datagram and turn to turn: under a flood every datagram of
    // the shed source passes here, and the answers of a turn leave in one call.
    HeaderSection shed_section;
    std::vector<OverloadAnswer> shed_answers;
    std::vector<sockaddr_in> shed_destinations;
    std::vector<mmsghdr> shed_messages;
    std::vector<iovec> shed_texts;
    size_t shed_ready = 0;  // answers of this turn, the first of shed_answers
    // Answers a request shed unparsed with 503 (overload_answer.h), without the mutex: built
    // here, sent by send_turned_away once a turn's worth are ready and at the end of the reads.
    void turn_away(const HeaderSection &request, const sockaddr_in &source);
    void send_turned_away();
    int send_message(osip_message_t *message, const std::string &host, int port);
    int send_text(std::string_view text, const std::string &host, int port);
    int send_response(osip_message_t *response);  // to the destination its top Via names
    static bool response_destination(const osip_message_t &response, std::string *host, int *port);
    static bool request_destination(const osip_message_t &request, std::string *host, int *port);
    static int on_osip_send(osip_transaction_t *transaction, osip_message_t *message, char *host,
                            int port, int socket);

    // thread.cpp
    void start_thread();
    void stop_thread();
    void wake();
    // After work done by a caller: wakes the thread only if a timer is now due before the
    // thread would wake anyway.
    void wake_for_timers();
    void run();
    Clock::time_point next_wire_timer();  // the earliest timer of the wire's
    Clock::time_point next_deadline();    // and of the thread's own tidying
    int next_timeout_ms();  // and notes in `poll_until` when the thread wakes at the latest
    size_t live_items() const;

    // intake.cpp
    // Parses and checks a datagram; needs none of the state, so no mutex.
    static Datagram parse_datagram(const char *data, size_t length, const sockaddr_in &source);
    // Hands a datagram to its transaction, or a new request to the intake queue.
    void take_datagram(Datagram datagram);
    // Handles waiting requests while the events not yet taken are few: the consumer's pace
    // sets how fast requests leave the intake queue, so that they wait there, where their age
    // is checked, and not as events. Few: a request of a source that is not flooding waits
    // behind the events already made, whoever sent them, and the consumer admits more itself
    // when it runs out.
    void admit_requests();
    static constexpr size_t max_events_waiting = 16;
    // The request's top Via made to carry where the packet really came from.
    static void fix_source(osip_message_t &request, const char *address, int port);
    // Answers a request the checks refused (an ACK gets nothing), without a transaction.
    void refuse(osip_message_t &request, const Verdict &verdict, const char *address, int port);
    void handle_response(OsipEventPtr event);
    void handle_new_request(OsipEventPtr event);
    Precedence precedence_of(const osip_message_t &request, uint32_t source,
                             Clock::time_point now) const;

    // transactions.cpp
    static Impl *owner(osip_transaction_t *transaction);  // for osip's callbacks
    static void on_osip_message(int type, osip_transaction_t *transaction, osip_message_t *message);
    static void on_osip_kill(int type, osip_transaction_t *transaction);
    static void on_osip_transport_error(int type, osip_transaction_t *transaction, int error);
    void install_callbacks();
    void apply_timing(osip_transaction_t *transaction);
    // Takes a transaction osip_transaction_init made out of osip's lists into the table.
    Transaction &adopt(osip_transaction_t *created, Role role, const osip_message_t &request);
    void attach(Transaction &transaction, int cid, int did);
    // The server transaction a received request belongs to, or null.
    Transaction *matching_server_transaction(osip_event_t *event);
    void add_event(Transaction &transaction, osip_event_t *event);
    // A server transaction for a new request, of the dialog when one is given.
    Transaction *open_server_transaction(OsipEventPtr event, Role role,
                                         const Dialog *dialog = nullptr);
    // The server transaction behind an event's tid that the operations of `role` may still
    // answer; null with the reason in `result`.
    Transaction *answerable(int tid, Role role, int *result);
    Transaction *open_client_transaction(MessagePtr request, Role role);
    void send_on_transaction(Transaction &transaction, MessagePtr message);
    Transaction *find_transaction(int tid);
    bool is_pending(const Transaction &transaction) const;  // a client one without final answer
    // Runs the transactions' events and due timers, then the layer's own; the work is that of
    // the transactions concerned, however many others are live.
    void run_osip();
    // For a caller of the interface: runs what it gave the transactions, and leaves freeing
    // what ended (and storing final answers) to the thread's next turn, within `tidy_delay`
    // (or max_poll_ms when the thread sleeps), instead of doing it under the caller's own
    // locks (a host command's, the registrar's).
    void run_for_caller();
    void run_transactions();
    void tidy_up();
    static constexpr std::chrono::milliseconds tidy_delay{20};
    Clock::time_point tidy_due = Clock::time_point::max();
    void run_ready_transactions();
    void run_osip_timers();
    void schedule_osip_timer(const Transaction &transaction);
    // Takes the transaction out of the table and frees it; outside osip's passes only.
    void free_transaction(osip_transaction_t *transaction);
    void release_dead_transactions();
    void free_all();

    // non_invite.cpp
    void on_non_invite_answer(osip_transaction_t *transaction, osip_message_t *response);
    void answer_automatically(Transaction &transaction, const osip_message_t &request, int status);
    int send_server_answer(Transaction &transaction, int status, MessagePtr answer);
    // The source a 2xx to a REGISTER goes to is an agent's: its requests come first from now on.
    void know_source(const osip_message_t &answer);
    MessagePtr build_answer(Transaction &transaction, int status);
    // The non-INVITE server transactions answered finally in this turn's passes leave osip,
    // their answer kept in `stored_answers`; a retransmission of their request gets it again.
    void store_final_answers();
    bool repeat_stored_answer(const osip_message_t &request);

    // messages.cpp
    void handle_new_message(OsipEventPtr event);

    // subscriptions.cpp
    void handle_new_subscription(OsipEventPtr event);
    MessagePtr build_dialog_answer(Transaction &transaction, int status);

    // dialogs.cpp
    Dialog *find_dialog(int did);
    Dialog *find_call_dialog(int did);  // an open dialog of a call
    Dialog *dialog_for_request(const osip_message_t &request);
    // The call dialog an answer to one of our requests belongs to, closed ones included.
    Dialog *dialog_for_response(const osip_message_t &response);
    Dialog &add_dialog(Call &call, osip_dialog_t *created);
    Dialog &add_subscription_dialog(osip_dialog_t *created);
    void erase_dialog(int did);
    void close_dialog(Dialog &dialog);
    bool has_pending_client(int did, const char *method);
    MessagePtr build_in_dialog(Dialog &dialog, const char *method);
    void refresh_remote_target(Dialog &dialog, const osip_message_t &message);
    // The open dialog a new-looking INVITE belongs to as a late retransmission, or null.
    Dialog *dialog_for_retransmitted_invite(const osip_message_t &invite);

    // in_dialog.cpp
    void handle_in_dialog_request(Dialog &dialog, OsipEventPtr event);
    void handle_bye(Dialog &dialog, OsipEventPtr event);
    void handle_cancel(OsipEventPtr event);
    Transaction *cancelled_invite(const osip_message_t &cancel);  // unanswered, or null
    void handle_ack(const osip_message_t &ack);

    // invite_server.cpp
    void handle_new_invite(OsipEventPtr event);
    void handle_reinvite(Dialog &dialog, OsipEventPtr event);
    MessagePtr build_call_answer(Transaction &transaction, int status);
    void answer_invite(Transaction &invite, MessagePtr answer);
    void start_2xx_retransmission(Dialog &dialog, const Transaction &transaction,
                                  const osip_message_t &answer);
    void arm_invite_deadline(Transaction &invite);

    // invite_client.cpp
    void on_invite_answer(osip_transaction_t *osip_transaction, osip_message_t *response);
    void on_initial_invite_answer(Call &call, Transaction &invite, osip_message_t *response);
    void handle_unmatched_response(const osip_message_t &response);
    void send_cancel(Transaction &invite);
    void give_up_cancelled_invite(Transaction &invite);
    void ack_and_bye(Call &call, const osip_message_t &answer);
    void end_answered_dialog(Dialog &dialog, Role role);  // ACK unless sent, then BYE
    void prepare_redirect(Call &call, const osip_message_t &answer);
    static constexpr int max_redirects = 3;  // per call

    // calls.cpp
    Call *find_call(int cid);
    Call &add_call(bool incoming);
    int terminate(Call &call, int did);
    Transaction *send_in_dialog(Dialog &dialog, MessagePtr request, Role role);
    void send_ack(Dialog &dialog, MessagePtr ack);  // kept for the 2xx's retransmissions
    void repeat_ack(Dialog &dialog);
    void send_bye(Dialog &dialog, Role role);
    Transaction *unanswered_invite(int did, int except_tid = 0);
    void answer_unanswered_invites(int did, int status);  // the peer's INVITEs in that dialog
    void run_call_timers();
    void schedule_2xx_timer(const Dialog &dialog);
    void may_release(int id) { release_candidates.push_back(id); }  // a cid or a did
    void release_finished_calls();
    void release_call(Call &call);

    // builders.cpp
    std::string random_number();
    std::string new_tag() { return random_number(); }
    std::string new_branch() { return "z9hG4bK" + random_number(); }
    std::string local_host();
    int local_port();
    void add_via(osip_message_t *request);
    void add_user_agent(osip_message_t *message);
    void add_contact(osip_message_t *message, const char *user);
    MessagePtr build_response(const osip_message_t &request, int status, const std::string &to_tag);
    int build_request(MessagePtr *request, const char *method, const char *to, const char *from,
                      const char *route);
    void learn_address(const osip_message_t &response);

    // events.cpp
    void queue_event(int type, EventIds ids, const osip_message_t *request,
                     const osip_message_t *response, const osip_message_t *ack = nullptr);

    std::mutex mutex;
    std::condition_variable events_ready;
    std::deque<EventPtr> events;
    bool events_added = false;  // by the internal thread in its turn, told at the turn's end

    osip_t *osip = nullptr;
    int socket_fd = -1;
    int wake_fd = -1;
    int bound_port = 0;
    std::thread thread;
    std::thread::id internal_thread;  // set by the thread itself, under the mutex
    bool stopping = false;
    Clock::time_point poll_until;

    std::string user_agent;
    bool learn_port = false;
    bool dont_send_101 = false;
    bool use_rport = false;
    std::string gateway;         // option 8
    bool discard_sends = false;  // an instance fed by DatagramIntake sends nothing
    std::string learned_host;
    int learned_port = 0;
    // The local address as last guessed for `guessed_for` (the gateway option): a guess costs
    // a socket and a route lookup, and every message of ours carries the address.
    std::string guessed_host;
    std::string guessed_for;
    std::chrono::steady_clock::time_point guessed_at;
    Timing timing;

    std::mt19937_64 random;
    int next_id = 1;  // cid and did
    std::unordered_map<int, Transaction> transactions;
    std::vector<osip_transaction_t *> dead;  // killed by osip, freed after its passes
    std::unordered_map<int, Dialog> dialogs;
    std::unordered_map<int, Call> calls;
    std::vector<int> finally_answered;  // non-INVITE server tids, until store_final_answers
    AnsweredRequests stored_answers;
    IntakeQueue intake{IntakeQueue::default_capacity, std::chrono::milliseconds(Timing().t1_ms),
                       datagrams_per_turn};
    KnownSources known_sources;
    IdleTrim idle_trim;  // the internal thread's

    // The indexes that stand in for walks over the tables. osip's own lists of transactions
    // stay empty (adopt): its passes and searches walk every transaction of their kind.
    std::unordered_map<std::string, int> server_index;            // retransmission_key -> tid
    std::unordered_multimap<std::string, int> server_by_call_id;  // RFC 2543 requests' tids
    std::unordered_map<std::string, int> client_index;            // answer_key -> tid
    std::unordered_map<int, std::vector<int>> transactions_of;    // cid or did -> tids
    std::unordered_multimap<std::string, int> dialogs_by_call_id;
    std::unordered_multimap<std::string, int> outgoing_calls_by_call_id;
    std::unordered_set<int> answered_invites;  // tids of the peer's INVITEs a call answered
    std::vector<int> redirecting;              // cids with a redirect prepared
    std::vector<int> ready;                    // tids with events for osip
    Deadlines<int> osip_timers;                // by tid, the transaction's next timer
    // By tid: an INVITE's 180-second limit, or a cancelled one's wait for its final answer.
    Deadlines<int> invite_deadlines;
    Deadlines<int> dialog_timers;  // by did, for our unacknowledged 2xx
    // Ids whose dialog may have closed or lost its last hold: release_finished_calls looks at
    // these only.
    std::vector<int> release_candidates;
};

// An osip timer is set unless its seconds are -1.
inline bool is_armed(const timeval &timer) {
    return timer.tv_sec != -1;
}
// Takes every element off one of osip's lists without freeing it.
void empty_list(osip_list_t &list);

// The event type of an answer: `base` names the PROCEEDING event of the family; no answer
// (a time-out or a transport error) gives its REQUESTFAILURE.
int answer_event_type(int base, const osip_message_t *response);

}  // namespace sipua
