// The RTP payload numbers the driver knows: each with its payload key, the RTP library's
// description of it (which gives a session's profile the payload's clock rate), how its audio
// divides into frames and how SDP names it. And what the numbers of a received SDP stand for.
#pragma once

#include <ortp/ortp.h>
#include <osipparser2/sdp_message.h>

#include <span>
#include <string>
#include <vector>

class VORN_Driver_SIP;

struct KnownPayload {
    int number;  // the number of the table, and of the driver's offers
    const char *key;
    const PayloadType *rtp_type;
    // How the coded audio divides into frames: `frame_bytes` coded bytes hold `frame_samples`
    // samples of the host's 8 kHz audio. 0 and 0 for frames of varying size, which cannot be
    // told apart once packets are joined: each RTP packet is then decoded on its own.
    int frame_bytes;
    int frame_samples;
    const char *encoding;  // its rtpmap encoding: name/rate[/channels]
    const char *format;    // its fmtp parameters; null for none
    // A received SDP gives it a number of its own choice, named by the rtpmap encoding (name
    // and rate): an offered number stands for it only by that, never by the number alone.
    bool by_encoding;
    // The clock rate of the telephone-events that go with it (media/telephone_events.h).
    int event_rate;
};

std::span<const KnownPayload> known_payloads();
// The row of a payload number; null for a number the table does not know.
const KnownPayload *find_known_payload(int number);

// Puts a copy of `type` under `number`: the profile owns what its slots hold.
void set_profile_payload(RtpProfile *profile, int number, const PayloadType *type);

// The name and rate of the rtpmap encoding that `media` gives `number`, in upper case
// ("OPUS/48000" for "96 opus/48000/2"); "" without one.
std::string rtpmap_encoding(sdp_media_t *media, int number);

// The payload numbers of a media description, in its order, read as atoi reads them; none
// without a description.
std::vector<int> media_payloads(sdp_media_t *media);

// An attribute of a media description; its name and value read "" when absent.
struct SdpAttribute {
    std::string name;
    std::string value;
};
// The attributes of a media description, in its order; none without a description.
std::vector<SdpAttribute> media_attributes(sdp_media_t *media);

// The payload in the driver's payload_list that number `number` of `media` stands for: one
// matched by encoding through the media's rtpmap for the number (any letter case), any other
// by the number alone; null for none.
const KnownPayload *offered_payload(VORN_Driver_SIP *driver, sdp_media_t *media, int number);
