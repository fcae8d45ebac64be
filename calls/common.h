// What the call-control files share: lookups in the driver's per-call tables, which never add
// an entry (a missing entry and one holding no object are alike), the status change that goes
// with each call event or hold, and SDP bodies.
#pragma once

#include <string>

#include "driver/driver_sip.h"

VORN_Driver_SIP_RTP *find_rtp(VORN_Driver_SIP &driver, const std::string &call_id);
sdp_message_t *find_sdp(VORN_Driver_SIP &driver, const std::string &call_id);

// Sets the call's status and raises the call event that reports the change.
void change_status(VORN_Driver_SIP &driver, VORN_Call *call, const char *status, const char *event);

// What an offer and its answer did to a hold of kind `hold` ("localhold" or "remotehold"),
// `held` telling whether the call is now held that way: a held call resumes once `held` ends
// (a refresh of the hold changes nothing), a call in progress becomes held. False when the
// exchange concerns no hold: the answer to the call's first offer, or a refresh of a call in
// progress.
bool change_hold(VORN_Driver_SIP &driver, VORN_Call *call, bool held, const char *hold);

// The one refusal that says when to try again: 503 with "Retry-After".
constexpr int unavailable_for_now = 503;
// That refusal built for the INVITE of transaction `tid`; null when the layer builds none.
osip_message_t *build_unavailable_for_now(VORN_Driver_SIP &driver, int tid);

// The call's "cid", "did" or "tid" property as a number; 0 when unset.
int call_number(VORN_Call *call, const char *property);

// Puts `sdp` into the message as its body, of type "application/sdp". The empty SDP of an offer
// without common codec leaves the message without body: osip cannot write an empty one.
void set_sdp_body(osip_message_t *message, const std::string &sdp);
