// The payloads the driver can use: loading the enabled ones and their codec plug-ins, the
// fixed table of payload numbers, and the choice of a call's codec.
#include <dlfcn.h>

#include <cstdio>

#include "driver/driver_sip.h"
#include "driver/numbers.h"
#include "media/payload_numbers.h"
#include "media/rtp_session.h"

namespace {

// G.722's clock rate is 8000 in SDP and RTP (RFC 3551) although it codes 16 kHz audio; Opus
// is numbered by each offer, its rtpmap always says 2 channels (RFC 7587), and the fmtp asks
// for mono with in-band forward error correction; G.729 goes without Annex B. Telephone-events
// run at each payload's clock, except beside Speex wideband: its SDP has always announced them
// at 8000, and peers read their durations at the rate the SDP gives.
const KnownPayload payload_table[] = {
    {0, "PCMU/8000", &payload_type_pcmu8000, 1, 1, "PCMU/8000", nullptr, false, 8000},
    {8, "PCMA/8000", &payload_type_pcma8000, 1, 1, "PCMA/8000", nullptr, false, 8000},
    {98, "ILBC/8000", &payload_type_ilbc, 0, 0, "ILBC/8000", nullptr, false, 8000},
    {100, "SPEEX/16000", &payload_type_speex_wb, 0, 0, "SPEEX/16000", nullptr, false, 8000},
    {105, "SPEEX-FEC/8000", &payload_type_speex_nb, 0, 0, "SPEEX-FEC/8000", nullptr, false, 8000},
    {106, "SPEEX-FEC/16000", &payload_type_speex_wb, 0, 0, "SPEEX-FEC/16000", nullptr, false, 8000},
    {9, "G722/8000", &payload_type_g722, 1, 1, "G722/8000", nullptr, false, 8000},
    {3, "GSM/8000", &payload_type_gsm, 33, 160, "GSM/8000", nullptr, false, 8000},
    {18, "G729/8000", &payload_type_g729, 10, 80, "G729/8000", "annexb=no", false, 8000},
    {111, "OPUS/48000", &payload_type_opus, 0, 0, "opus/48000/2",
     "stereo=0; sprop-stereo=0; useinbandfec=1", true, 48000},
};

// The loader's text for its last failure.
const char *loader_error() {
    const char *error = dlerror();
    return error != nullptr ? error : "unknown loader error";
}

}  // namespace

std::span<const KnownPayload> known_payloads() {
    return payload_table;
}

const KnownPayload *find_known_payload(int number) {
    for (const KnownPayload &known : payload_table) {
        if (known.number == number) {
            return &known;
        }
    }
    return nullptr;
}

std::string VORN_Driver_SIP::get_number2payload(int number) {
    const KnownPayload *known = find_known_payload(number);
    return known != nullptr ? known->key : "";
}

int VORN_Driver_SIP::get_payload2number(std::string payload) {
    const std::string key = string_toupper(payload);
    for (const KnownPayload &known : payload_table) {
        if (key == known.key) {
            return known.number;
        }
    }
    return -1;
}

int VORN_Driver_SIP::sip_load_payloads() {
    for (int i = 0;; ++i) {
        const std::string name = config->get_valuef("sip.rtp.payloads.item[%d].name", i);
        if (name.empty()) {
            return 0;
        }
        if (config->get_valuef("sip.rtp.payloads.item[%d].enabled", i) != "true") {
            continue;
        }
        const std::string rate = config->get_valuef("sip.rtp.payloads.item[%d].rate", i);
        const std::string key = string_toupper(name) + "/" + rate;
        vorn_log("info", "Adding payload '%s'", key.c_str());
        payload_list.push_back(key);

        char path[256];
        snprintf(path, sizeof path, "%s/libexec/codecs/%s.so", CORE_PATH_BASE,
                 string_tolower(name).c_str());
        void *handle = dlopen(path, RTLD_LAZY);
        if (handle == nullptr) {
            vorn_log("error", "Error on playback codec: %s", loader_error());
            return -1;
        }
        plugin_handles[key] = handle;
        // A plug-in without the factory fails like one that cannot be opened.
        auto create = reinterpret_cast<vorn_codec_create_fn>(dlsym(handle, "codec_create"));
        if (create == nullptr) {
            vorn_log("error", "Error on playback codec: %s", loader_error());
            return -1;
        }
        VORN_Codec *codec = create();
        if (codec == nullptr) {
            vorn_log("error", "Error on playback codec: %s: codec_create made no codec", path);
            return -1;
        }
        codec_table[key] = codec;
        codec->set_bitrate(static_cast<unsigned long>(read_number(rate)));
    }
}

int VORN_Driver_SIP_RTP::load_codecs() {
    const KnownPayload *known = call_payload(payload);
    const std::string key = known != nullptr ? known->key : "";
    auto found = driver->codec_table.find(key);
    VORN_Codec *codec = found == driver->codec_table.end() ? nullptr : found->second;
    {
        std::lock_guard<std::mutex> session_guard(session_lock);
        // The profile knows the numbers of the table; one that this call's SDP chose is put in.
        if (known != nullptr && known->by_encoding) {
            set_profile_payload(profile.get(), payload, known->rtp_type);
        }
        rtp_session_set_payload_type(session.get(), payload);
        if (codec != nullptr) {
            send_codec = codec;
            recv_codec = codec;
        }
    }
    if (codec == nullptr) {
        driver->vorn_log("error", "Cannot use payload %d", payload);
        return -1;
    }
    driver->vorn_log("info", "Send codec = %s", key.c_str());
    driver->vorn_log("info", "Recv codec = %s", key.c_str());
    return 0;
}
