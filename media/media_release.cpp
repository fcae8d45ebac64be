// The per-call media objects that the driver still holds when it ends.
#include "driver/driver_sip.h"
#include "media/rtp_session.h"

void VORN_Driver_SIP::release_media() {
    // Deleting an RTP object joins its audio thread.
    for (auto &[id, rtp] : rtp_table) {
        delete rtp;
    }
    rtp_table.clear();
    for (auto &[id, sdp] : sdp_table) {
        sdp_message_free(sdp);
    }
    sdp_table.clear();
}
