// What the payload numbers of a received SDP stand for, and the numbers a call's SDP gave the
// payloads matched by encoding.
#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "media/payload_numbers.h"
#include "media/rtp_session.h"

namespace {

// True when an entry of the driver's payload_list has the payload number `number`.
bool payload_listed(VORN_Driver_SIP *driver, int number) {
    for (const std::string &key : driver->payload_list) {
        if (driver->get_payload2number(key) == number) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Reads the first rtpmap for `number` and cuts it at the second slash, so the channel count is
// dropped: "111 opus/48000/2" gives "OPUS/48000". Capitals let callers compare encodings exactly.
// The result is empty when no rtpmap names the number or `media` is null.
std::string rtpmap_encoding(sdp_media_t *media, int number) {
    for (const SdpAttribute &attribute : media_attributes(media)) {
        const size_t space = attribute.value.find(' ');
        if (attribute.name != "rtpmap" || space == std::string::npos ||
            read_number(attribute.value.substr(0, space)) != number) {
            continue;
        }
        const size_t start = attribute.value.find_first_not_of(' ', space);
        if (start == std::string::npos) {
            return {};
        }
        const size_t slash = attribute.value.find('/', start);
        // With fewer than two slashes `end` is npos, and `end - start` is still far longer than
        // the text, so substr runs to its end.
        const size_t end =
            slash == std::string::npos ? slash : attribute.value.find('/', slash + 1);
        return string_toupper(attribute.value.substr(start, end - start));
    }
    return {};
}

std::vector<int> media_payloads(sdp_media_t *media) {
    std::vector<int> numbers;
    for (int i = 0; media != nullptr && i < osip_list_size(&media->m_payloads); ++i) {
        // A null entry still adds an element, so the result keeps the order and length of the
        // payload list.
        const char *text = static_cast<const char *>(osip_list_get(&media->m_payloads, i));
        numbers.push_back(read_number(text != nullptr ? text : ""));
    }
    return numbers;
}

std::vector<SdpAttribute> media_attributes(sdp_media_t *media) {
    std::vector<SdpAttribute> attributes;
    for (int i = 0; media != nullptr && i < osip_list_size(&media->a_attributes); ++i) {
        auto *attribute = static_cast<sdp_attribute_t *>(osip_list_get(&media->a_attributes, i));
        // A std::string must not be built from a null pointer, so a missing field or value becomes
        // empty text.
        attributes.push_back({attribute->a_att_field != nullptr ? attribute->a_att_field : "",
                              attribute->a_att_value != nullptr ? attribute->a_att_value : ""});
    }
    return attributes;
}

const KnownPayload *offered_payload(VORN_Driver_SIP *driver, sdp_media_t *media, int number) {
    const std::string encoding = rtpmap_encoding(media, number);
    for (const KnownPayload &known : known_payloads()) {
        // The driver's list is checked for the payload's own number, not the one the SDP chose:
        // the two may differ when encodings match.
        if (known.by_encoding && encoding == known.key && payload_listed(driver, known.number)) {
            return &known;
        }
    }
    const KnownPayload *known = find_known_payload(number);
    // A payload matched by encoding is refused here, since its number alone does not prove what
    // the SDP means by it.
    return known != nullptr && !known->by_encoding && payload_listed(driver, number) ? known
                                                                                     : nullptr;
}

const KnownPayload *VORN_Driver_SIP_RTP::take_offered_payload(sdp_media_t *media, int number) {
    const KnownPayload *known = offered_payload(driver, media, number);
    if (known != nullptr && known->by_encoding) {
        // Keyed by the SDP's number, so that call_payload can later find the payload without the
        // SDP.
        encoded_numbers[number] = known;
    }
    return known;
}

// Numbers recorded by take_offered_payload win over the fixed table, because the SDP may have
// given a number another meaning.
const KnownPayload *VORN_Driver_SIP_RTP::call_payload(int number) {
    auto chosen = encoded_numbers.find(number);
    return chosen != encoded_numbers.end() ? chosen->second : find_known_payload(number);
}
