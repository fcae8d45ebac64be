// The floor under the driver's figures: streams that ask of the system only what a turn of
// the driver's audio thread asks, without a codec, a host call or the RTP library. Each stream
// has an RTP and an RTCP socket on loopback, as a session binds them; a turn sends one packet
// of 172 bytes (20 ms of PCMU and its RTP header) to the other stream of its pair, reads the
// RTP socket until it is empty and the RTCP socket once, as the library's receive does.
#pragma once

#include <string>

namespace media_bench {

enum class BareKind {
    // A thread per stream, paced to 20 ms by an absolute sleep with the audio thread's timer
    // slack: what a thread per call costs before any audio work.
    thread_per_stream,
    // The same turns run by one thread per core, each waking every millisecond for the streams
    // then due: what the same work costs without a thread per call.
    pooled,
};

// Runs `pairs` pairs of streams for `seconds` after the warm-up and prints their row.
void run_bare(BareKind kind, const std::string &name, int pairs, int seconds, int cores);

}  // namespace media_bench
