// Telephone-events (RFC 4733): the digits they carry, and the payload number and clock rate
// under which a call's stream carries them. The events of a stream share its RTP timestamps,
// so they run at the clock the SDP gives them beside the stream's payload: 8000 for the
// narrowband payloads (and Speex, whose SDP has always announced them so), 48000 for Opus.
#pragma once

#include <string>

#include <ortp/ortp.h>
#include <osipparser2/sdp_message.h>

struct KnownPayload;

// The event of a DTMF digit: "0"-"9" are 0-9, "*" 10, "#" 11, "A"-"D" (either case) 12-15,
// "!" (flash) 16; -1 for any other character.
int dtmf_event(char digit);
// The digit text of an event: the reverse of dtmf_event for 0 to 15 ("A"-"D" in capitals);
// empty for flash and every other event.
std::string dtmf_digit(int event);

struct TelephoneEvent {
    int number;  // RTP payload number
    int rate;    // clock rate, which also counts the event's duration
};

// At 8000 Hz every SDP of ours names them 101; at Opus's 48000, our offers name them 102 and
// our answers take the far end's number.
inline constexpr TelephoneEvent narrowband_events{101, 8000};
inline constexpr TelephoneEvent opus_events{102, 48000};
// What an offer of ours carries: the first always, the others when a payload offered takes
// its events at their rate.
inline constexpr TelephoneEvent offered_events[] = {narrowband_events, opus_events};

// The library's description of telephone-event at `rate` (one of the rates above).
const PayloadType *telephone_event_type(int rate);

// The telephone-events of a stream of `payload` (null: none known) as the far end's SDP
// `media` names them: at the payload's event rate under the dynamic number (96 to 127) that
// `media` gives "telephone-event/RATE", when that rate is not 8000 and `media` has one; else
// the narrowband events. Our answers and both senders use this one choice.
TelephoneEvent call_telephone_event(sdp_media_t *media, const KnownPayload *payload);
