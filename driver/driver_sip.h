// The SIP channel driver: one object made by driver_create. Its members are defined across
// the subsystem folders: driver/ (spine, event loop, configuration, party accessors),
// registrar/, auth/, calls/, media/, dtmf/ and messaging/.
//
// Threads: the host's threads call the virtual operations (the command slots with the global
// lock held); the event-loop thread handles every SIP event under the global lock; each call
// with media has an audio thread that never takes the global lock. The tables below are used
// only under the global lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "driver/aor_entry.h"
#include "host/vorn.h"
#include "sipua/sipua.h"

class VORN_Driver_SIP_RTP;
class NonceTable;
// Frees the nonce table where its type is complete (auth/), so that this header need not be.
struct NonceTableFree {
    void operator()(NonceTable *table) const;
};
class AttributionIndex;
class DumpWriter;
// As NonceTableFree, for the registrar's index and dump writer (registrar/).
struct AttributionIndexFree {
    void operator()(AttributionIndex *index) const;
};
struct DumpWriterFree {
    void operator()(DumpWriter *writer) const;
};

class VORN_Driver_SIP final : public VORN_Driver {
  public:
    VORN_Driver_SIP();
    ~VORN_Driver_SIP();  // not virtual: driver_destroy runs it

    // driver/: the spine (lifecycle.cpp, commands.cpp), the event loop (event_loop.cpp) and
    // the configuration (config.cpp).
    int init() override;
    std::string get_driver_name() override;
    bool execute(vorn_map *command, vorn_map *result) override;
    void get_channels_list(std::vector<std::string> *list) override;
    void execute_reload(vorn_map *command, vorn_map *result) override;
    void apply_config(vorn_map *command, vorn_map *result);
    void events_manager();
    std::string event2string(sipua::Event *event);
    // One event: its admission check where its type has one, then its handler. A member, as
    // the wire tests hand their events to the same table as the loop.
    void dispatch(sipua::Event *event);

    // media/: the codec table (codec_table.cpp) and the release of the per-call media objects
    // (media_release.cpp).
    // Loads the enabled payloads and their codec plug-ins; -1 after "Error on playback codec:
    // %s" when a plug-in cannot be opened or has no factory. A member: init calls it.
    int sip_load_payloads();
    // The payload key of a known RTP payload number, else "".
    std::string get_number2payload(int number);
    // The number of a payload key (any letter case), else -1.
    int get_payload2number(std::string payload);
    // Deletes the RTP objects left in rtp_table, joining their audio threads, and frees the
    // SDPs left in sdp_table. A member: the destructor calls it.
    void release_media();

    // party accessors (driver/party.cpp): call ids and caller identities read from messages
    // and header text. None fails: what cannot be parsed gives the empty string.
    std::string sip_get_msg_call_id(osip_message_t *message);
    std::string sip_get_msg_from(osip_message_t *message);
    std::string sip_get_msg_to(osip_message_t *message);
    // The caller as an agent identity when the request comes from an agent with a binding
    // ("<sip:USER@$AOR>", "<sip:$AOR>"), else the whole From header.
    std::string sip_get_msg_from2(osip_message_t *message);
    std::string sip_get_msg_from3(osip_message_t *message);
    std::string sip_get_msg_from4(osip_message_t *message);
    std::string sip_get_username(const std::string &text);
    std::string sip_get_displayname(const std::string &text);
    std::string sip_get_uri(const std::string &text);

    // calls/: incoming calls (incoming.cpp), the answer, ringing and progress commands
    // (answer.cpp), the media of a call (media_binding.cpp), teardown (teardown.cpp), outgoing
    // calls (outgoing.cpp) and the answers to our INVITEs (responses.cpp), hold, resume and
    // the peer's re-INVITEs (hold.cpp). The commands rely on a live "call-id" (the host
    // refuses the others), except hold, resume and DTMF, which answer "unknown_call".
    void sip_on_call_invite(sipua::Event *event);
    void sip_on_call_ack(sipua::Event *event);
    void execute_call_answer(vorn_map *command, vorn_map *result) override;
    void execute_call_ringing(vorn_map *command, vorn_map *result) override;
    void execute_call_progress(vorn_map *command, vorn_map *result) override;
    // Keeps the SDP that the event carries as the call's remote SDP; with `start`, binds the
    // call's RTP object to it and (re)starts the audio.
    void sip_probe_sdp_in_message(sipua::Event *event, bool start);
    // The call's RTP object, created on first use, bound to the host call.
    VORN_Driver_SIP_RTP *sip_set_rtp(const std::string &call_id);
    // Restarts the call's audio towards the address of its remote SDP.
    void sip_start_audio(const std::string &call_id);
    void execute_call_finished(vorn_map *command, vorn_map *result) override;
    void execute_call_failed(vorn_map *command, vorn_map *result) override;
    void sip_on_call_closed(sipua::Event *event);
    // Asks the call's audio to stop and hands the call back to the host; the media objects stay
    // until call_dispose, which waits for the audio thread to end.
    void call_destroy(std::string call_id) override;
    void call_dispose(VORN_Call *call) override;
    void execute_can_call(vorn_map *command, vorn_map *result) override;
    void execute_call_start(vorn_map *command, vorn_map *result) override;
    void sip_on_call_ringing(sipua::Event *event);
    void sip_on_call_answered(sipua::Event *event);
    void sip_on_call_requestfailure(sipua::Event *event);
    void sip_on_call_serverfailure(sipua::Event *event);
    void sip_on_call_globalfailure(sipua::Event *event);
    void execute_call_hold(vorn_map *command, vorn_map *result) override;
    void execute_call_resume(vorn_map *command, vorn_map *result) override;
    void sip_on_call_reinvite(sipua::Event *event);
    // The "drain" command (draining.cpp): "enabled" = "true" refuses new calls from now on and
    // answers OPTIONS 503, so that a proxy in front sends them elsewhere; "false" takes them
    // again. The calls up and the host's own calls go on either way.
    void execute_sip_drain(vorn_map *command, vorn_map *result);

    // dtmf/: digits sent into calls (send.cpp) in the agent's "dtmf_mode", and received as
    // INFO (receive.cpp); telephone-events arrive through the RTP object's signals (media/).
    // A duration counts 1/8000 s.
    void execute_call_dtmf(vorn_map *command, vorn_map *result) override;
    void sip_send_dtmf_rfc2833(const std::string &call_id, char digit, unsigned int duration);
    void sip_send_dtmf_rfc2833_strict(const std::string &call_id, char digit,
                                      unsigned int duration);
    // False when the layer cannot build or take the INFO: nothing was sent then.
    bool sip_send_dtmf_info(const std::string &call_id, char digit, unsigned int duration);
    // A request within a call: INFO goes to sip_on_call_info, any other method is refused 501.
    void sip_on_call_message_new(sipua::Event *event);
    // Raises "call-dtmf" for the digit the INFO carries, if any, then answers 200.
    void sip_on_call_info(sipua::Event *event);

    // messaging/: requests outside calls (requests.cpp) and outgoing chat (chat_out.cpp).
    void sip_on_message_new(sipua::Event *event);
    void sip_on_message_option(sipua::Event *event);
    void sip_on_insubscription_new(sipua::Event *event);
    void sip_on_chat_message_received(sipua::Event *event);
    void sip_on_chat_message_answered(sipua::Event *event);
    // A MESSAGE the driver sent was refused, redirected or never answered.
    void sip_on_chat_message_failed(sipua::Event *event);
    // The "message" command: sends "text" as a MESSAGE; "message-id" names it in the event
    // that its answer raises. "cannot_send" when the layer cannot build or take the request.
    void execute_sip_message(vorn_map *command, vorn_map *result);

    // registrar/: agents (agents.cpp), REGISTER (register.cpp), attribution of requests
    // (attribution.cpp), the bindings' store, index and expiry (bindings.cpp), the registry
    // dump and its restore (persistence.cpp), lookups and their commands (lookups.cpp),
    // destinations and the local address (addressing.cpp).
    //
    // Brings aor_table in line with the "agents.item[%d]" keys, then restores the dump.
    void reload_agents();
    // REGISTER: binds the contacts, answers, raises "register" and writes the dump.
    void sip_on_register(sipua::Event *event);
    // The agent a request is attributed to, or "". `by_destination` looks at the Request-URI
    // host and the To user instead of the sender; `skip_name_match` leaves out the match of
    // the user against the agent names.
    std::string sip_get_aor_by_request(osip_message_t *request, bool by_destination,
                                       bool skip_name_match);
    std::string sip_get_aor_by_request(osip_message_t *request, bool by_destination);
    // The address a received request really came from: its topmost Via's "received"
    // parameter when present, else the Via host. A member: the gate checks trust with it.
    std::string sip_get_source_address(osip_message_t *request);
    // Creates or overwrites the binding under binding.username. A member: REGISTER and the
    // restore both write bindings, and through it the attribution's index, the expiry order
    // and the dump stay in step with them.
    void sip_store_binding(sip_aor_entry_t &agent, const sip_contact_entry_t &binding);
    // Rebuilds the attribution's index and the expiry order from aor_table and has the dump
    // take every agent anew: reload_agents calls it, and so must whatever changes aor_table
    // by hand (tests, benchmarks).
    void sip_index_registry();
    // Has the dump written: at once when "registry.write-interval" is 0, else by the dump's
    // writer thread within that many milliseconds (default 100).
    void sip_dump_registry();
    // Writes at once what the writer has not written yet: before a reload reads the agents.
    void sip_flush_registry();
    // At quit: writes what is pending and ends the writer's thread.
    void sip_close_registry();
    void sip_restore_registry();
    // Removes the temporaries of the dump that a crash during its write left in its folder
    // (start-up, before the first write).
    void sip_remove_dump_temporaries();
    // Removes the bindings whose expiry has passed (then rewrites the dump once).
    void sip_purge_registry();
    bool sip_aor_exists(const std::string &name);
    bool sip_contact_exists(const std::string &name, const std::string &key);
    // The agent exists, is registered when it must be, and is below its call limit.
    bool sip_aor_can_call(const std::string &name);
    void execute_sip_show_registry(vorn_map *command, vorn_map *result);
    void execute_sip_get_contact(vorn_map *command, vorn_map *result);
    // The URI a destination text ("[sip:]user@host", host may be "$agent") is sent to, or "".
    std::string sip_contact2dst(const std::string &destination);
    // The driver's own name-addr for From and Contact.
    std::string sip_src2contact(const std::string &user, const std::string &display);
    // "sip.ip" unless empty or "auto", else the layer's guess of the local IPv4 address.
    std::string sip_get_my_ip();
    // The host is sip_get_my_ip() or "127.0.0.1" (exact text).
    bool sip_host_is_local(const std::string &host);
    // The host resolves to an IPv4 address for SIP over UDP.
    bool dns_exists(const std::string &host);
    // Removes the Route headers (of the first 64) whose host does not resolve.
    void fix_route(osip_message_t *request);

    // auth/: the gate (gate.cpp), the digest and the challenge (digest.cpp), the issued
    // nonces (nonces.cpp).
    // Admits the request, or answers it with a challenge (kind "call": 407, else 401) and
    // returns false.
    bool sip_require_auth(sipua::Event *event, const char *kind);
    // The admission check alone, without any answer.
    bool sip_check_auth(sipua::Event *event);
    // Adds a Digest challenge (kind "proxy": Proxy-Authenticate, else WWW-Authenticate) with
    // a fresh nonce, which is remembered only when `remember_nonce` is set; `stale` marks the
    // challenge stale=true.
    void sip_build_auth_request(osip_message_t *answer, const char *kind, bool remember_nonce,
                                bool stale);
    // The MD5 digest response without qop into `out` (33 bytes: 32 hex digits and a zero).
    void build_auth_digest(char *out, const char *realm, const char *method, const char *uri,
                           const char *nonce, const char *username, const char *password);
    // size - 1 random lower-case hex digits and a zero byte, from the system's cryptographic
    // random source; false (and `out` unchanged) when that source fails.
    bool generate_fakemd5(char *out, int size);

    // Fields, in this order.
    std::vector<std::string> payload_list;
    std::map<std::string, VORN_Codec *> codec_table;
    std::map<std::string, void *> plugin_handles;
    std::map<std::string, sip_aor_entry_t> aor_table;
    std::map<std::string, sdp_message_t *> sdp_table;
    std::map<std::string, VORN_Driver_SIP_RTP *> rtp_table;
    std::atomic<bool> events_stop{false};
    pthread_t events_thread = 0;
    bool transport_started = false;
    int sip_port = 0;

    // Fields of our own, each shared by several files.
    // The SIP user-agent layer instance, made with the driver and started by init; never null.
    std::unique_ptr<sipua::Stack> sip;
    // Every binding as (expire, agent, key), soonest first, so that a purge turn looks only at
    // the bindings that are due.
    std::set<std::tuple<int32_t, std::string, std::string>> registry_deadlines;
    // Agents by the addresses their requests come from, for attribution; made on first use.
    std::unique_ptr<AttributionIndex, AttributionIndexFree> attribution_index;
    // Writes the dump coalesced, off the event loop's thread; made by the first restore or write.
    std::unique_ptr<DumpWriter, DumpWriterFree> dump_writer;
    // Counts the bindings sip_store_binding has written, for sip_contact_entry_t::written.
    uint64_t bindings_written = 0;
    // Wall clock in whole seconds, read by the registrar and the gate; tests replace it.
    std::function<time_t()> clock = [] { return time(nullptr); };
    time_t now() const { return clock(); }
    // The SIP trace file while the trace is on: opened by init, closed by the destructor.
    FILE *trace_file = nullptr;
    // Nonces issued in digest challenges (auth/); created on first use.
    std::unique_ptr<NonceTable, NonceTableFree> nonces;
    // Set by the "drain" command: new INVITEs and OPTIONS are answered 503 (calls/, messaging/).
    bool draining = false;
};
