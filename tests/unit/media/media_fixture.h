// A driver with payloads and their codec plug-ins loaded, for the media tests, and what they
// need around it: host calls, parsed SDP, a codec folder of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver_sip.h"
#include "media/rtp_session.h"
#include "platform/call_audio.h"
#include "sipua/osip_ptr.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/wait.h"

struct PayloadItem {
    std::string name;
    std::string rate;
    std::string enabled = "true";
};
inline void PrintTo(const PayloadItem &item, std::ostream *out) {
    *out << item.name << "/" << item.rate;
}

// The <rtp> element of a configuration: the payload items, then `tuning` (XML elements).
std::string rtp_config(const std::vector<PayloadItem> &payloads, const std::string &tuning = "");

// A driver configured with "sip.ip" 127.0.0.1 and `rtp` inside its sip element, its
// configuration read and its payloads loaded (the result in `load_result`). The RTP library
// is started. The driver releases its media tables when it ends.
class MediaDriver {
  public:
    explicit MediaDriver(const std::string &rtp);

    // A host call not kept in the host's call table (the test owns it), with "aor" set.
    std::unique_ptr<VORN_Call> make_call(const std::string &id, const std::string &aor = "");
    // Keeps `sdp_text`, parsed, as the stored remote SDP of `call_id`.
    void store_sdp(const std::string &call_id, const std::string &sdp_text);

    vorn::CapturingHost host;
    VORN_Driver_SIP driver;
    int load_result = 0;
};

// Two calls of one driver whose RTP objects stream to each other on loopback, set up as a call
// would set them up: A offers in `mode_a`, B answers, each keeps the other's SDP and is bound
// to its host call. The RTP objects belong to the driver's rtp_table.
struct MediaPair {
    // The calls are "call-a" and "call-b", followed by `suffix`.
    explicit MediaPair(MediaDriver &media, const std::string &mode_a = "sendrecv",
                       const std::string &suffix = "");
    ~MediaPair();  // stops both streams before their calls go
    // Points each at the other's port and starts both streams (or one).
    void start();
    void start(VORN_Driver_SIP_RTP *rtp);

    MediaDriver &media;
    std::unique_ptr<VORN_Call> call_a;
    std::unique_ptr<VORN_Call> call_b;
    VORN_Driver_SIP_RTP *a;
    VORN_Driver_SIP_RTP *b;
    std::string offer;
    std::string answer;
};

// Waits until `call` has recorded `samples` more samples than `from`; then returns the last
// `samples` of them (fewer after `timeout`).
std::vector<int16_t> record_more(VORN_Call &call, size_t from, size_t samples,
                                 std::chrono::milliseconds timeout);

// The session's counters, read between two audio turns.
rtp_stats_t stats(VORN_Driver_SIP_RTP *rtp);

using sipua::SdpPtr;
SdpPtr parse_sdp(const std::string &text);

// The port of the audio media line of an SDP text; -1 without one.
int sdp_port(const std::string &text);

// Replaces CORE_PATH_BASE while it lives: codec plug-ins then load from <base>/libexec/codecs.
class CodecBase {
  public:
    explicit CodecBase(const std::string &base);
    ~CodecBase();

  private:
    char *saved;
    std::string base;
};

using sip_test::wait_until;
