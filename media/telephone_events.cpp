#include "media/telephone_events.h"

#include <cctype>
#include <cstring>

#include "media/payload_numbers.h"

namespace {

// Events 0 to 15 in order; flash (16) has no digit text.
constexpr char event_digits[] = "0123456789*#ABCD";
constexpr char flash = '!';
constexpr int flash_event = 16;
constexpr int first_dynamic = 96;  // RTP payload numbers assigned by SDP (RFC 3551)
constexpr int last_dynamic = 127;

// The library's telephone-event at Opus's clock: its own description with another rate.
PayloadType opus_event_type() {
    PayloadType type = payload_type_telephone_event;
    type.clock_rate = opus_events.rate;
    return type;
}

}  // namespace

int dtmf_event(char digit) {
    if (digit == flash) {
        return flash_event;
    }
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    const char *found = upper != '\0' ? std::strchr(event_digits, upper) : nullptr;
    return found != nullptr ? static_cast<int>(found - event_digits) : -1;
}

std::string dtmf_digit(int event) {
    if (event < 0 || event >= static_cast<int>(sizeof event_digits) - 1) {
        return {};
    }
    return std::string(1, event_digits[event]);
}

const PayloadType *telephone_event_type(int rate) {
    static const PayloadType opus = opus_event_type();
    return rate == opus_events.rate ? &opus : &payload_type_telephone_event;
}

TelephoneEvent call_telephone_event(sdp_media_t *media, const KnownPayload *payload) {
    const int rate = payload != nullptr ? payload->event_rate : narrowband_events.rate;
    if (rate == narrowband_events.rate) {
        return narrowband_events;
    }
    const std::string wanted = "TELEPHONE-EVENT/" + std::to_string(rate);
    for (int number : media_payloads(media)) {
        // Telephone-events have no static number: a static one stays its payload's.
        if (number >= first_dynamic && number <= last_dynamic &&
            rtpmap_encoding(media, number) == wanted) {
            return {number, rate};
        }
    }
    return narrowband_events;
}
