// The RTP payload numbers the driver knows: each with its payload key and the RTP library's
// description of it, which gives a session's profile the payload's clock rate.
#pragma once

#include <ortp/ortp.h>
#include <osipparser2/sdp_message.h>

#include <span>
#include <vector>

class VORN_Driver_SIP;

struct KnownPayload {
    int number;
    const char *key;
    const PayloadType *rtp_type;
    // How the coded audio divides into frames: `frame_bytes` coded bytes hold `frame_samples`
    // samples of the host's 8 kHz audio. 0 and 0 for frames of varying size, which cannot be
    // told apart once packets are joined: each RTP packet is then decoded on its own.
    int frame_bytes;
    int frame_samples;
};

std::span<const KnownPayload> known_payloads();
// The row of a payload number; null for a number the table does not know.
const KnownPayload *find_known_payload(int number);

// Telephone-events travel under this number; it has no codec of its own.
constexpr int telephone_event_payload = 101;

// True when an entry of the driver's payload_list has the payload number `number`.
bool payload_listed(VORN_Driver_SIP *driver, int number);

// The payload numbers of a media description, in its order, read as atoi reads them; none
// without a description.
std::vector<int> media_payloads(sdp_media_t *media);
