// Calls placed from the console: what they play and whether they keep what they hear, by the
// outgoing settings, from their start, so that a recording also holds what comes before the
// answer (early media).
#include "host/vorn_call.h"
#include "platform/call_audio.h"
#include "platform/vorn_host/call_applications.h"

namespace vorn {

void CallApplications::start_outgoing(const std::string &call_id, VORN_Call &call) {
    switch (outgoing.action) {
        case IncomingAction::echo:
            call.audio().play_echo();
            break;
        case IncomingAction::tone:
            call.audio().play_tone(tone_frequency, tone_amplitude);
            break;
        case IncomingAction::record:
            call.audio().record();
            break;
        default:
            return;
    }
    calls[call_id] =
        HostCall{.application = outgoing.action, .folder = outgoing.folder, .answer_sent = true};
}

}  // namespace vorn
